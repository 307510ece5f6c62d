// The host side of the handshake over Wine's own events: the acknowledgement event is never cleared before a
// hand-over, so the late-acknowledgement cases must hold with Wine's auto-reset events as they do natively.
#include <gtest/gtest.h>

#include "../system/handshake_cases.h"

namespace {

class WineHandshakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        context.commandEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        context.acknowledgeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        simClearEvents();
    }
    void TearDown() override {
        CloseHandle(context.commandEvent);
        CloseHandle(context.acknowledgeEvent);
    }
    SubServiceContext context{};
};

TEST_F(WineHandshakeTest, LateAcknowledgementNeverAnswersTheNextHandOver) {
    handshake_cases::lateAcknowledgementNeverAnswersTheNextHandOver(&context);
}

TEST_F(WineHandshakeTest, AcknowledgementLeftSignalledAnswersNoLaterHandOver) {
    handshake_cases::acknowledgementLeftSignalledAnswersNoLaterHandOver(&context);
}

}  // namespace
