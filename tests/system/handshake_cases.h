// The host side of the handshake against a stand-in worker that acknowledges after a delay, or never, and the
// late-acknowledgement cases that the native and the Wine tests both run: the acknowledgement event is never
// cleared before a hand-over, so a stale signal must be told apart by the hand-over's number alone.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "entry/sub_service.h"
#include "machine/sim_vlstrutl.h"

namespace handshake_cases {

struct StandInWorker {
    SubServiceContext* context;
    DWORD delayMs;
    DWORD result;
    bool never = false;
    // How long the thread runs on after its acknowledgement.
    DWORD lingerMs = 0;
    HANDLE thread = nullptr;
    HANDLE finish = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    static DWORD WINAPI run(LPVOID p) {
        StandInWorker* w = static_cast<StandInWorker*>(p);
        if (WaitForSingleObject(w->context->commandEvent, 10000) != WAIT_OBJECT_0) return 0;
        if (w->never) {
            WaitForSingleObject(w->finish, 10000);
            return 1;
        }
        DWORD sequence = loadHandOver(w->context).sequence;
        Sleep(w->delayMs);
        storeShared(w->context->commandResult, w->result);
        storeShared(w->context->acknowledgedSequence, sequence);
        SetEvent(w->context->acknowledgeEvent);
        Sleep(w->lingerMs);
        return 0;
    }
    void start() { thread = CreateThread(nullptr, 0, run, this, 0, nullptr); }
    void join() {
        SetEvent(finish);
        WaitForSingleObject(thread, 15000);
        CloseHandle(thread);
        CloseHandle(finish);
    }
};

// The events given up on: one 0x84350E0F (no acknowledgement) with 258 each.
inline void expectTimeOutsReported(unsigned count) {
    std::vector<SimEvent> events = simEvents();
    simClearEvents();
    ASSERT_EQ(events.size(), count);
    for (const SimEvent& e : events) {
        EXPECT_EQ(e.code, 0x84350E0Fu);
        EXPECT_EQ(e.number, 258u);
    }
}

// The next hand-over starts while the late acknowledgement is still to come, and again after it came.
inline void lateAcknowledgementNeverAnswersTheNextHandOver(SubServiceContext* context) {
    StandInWorker late{context, 5600, 0xBAD};
    late.start();
    EXPECT_EQ(sendWorkerCommand(context, 5), 258u);
    expectTimeOutsReported(1);
    StandInWorker next{context, 1500, 0x600D};
    next.start();
    EXPECT_EQ(sendWorkerCommand(context, 3), 0x600Du);
    late.join();
    next.join();
    StandInWorker third{context, 0, 0x7777};
    third.start();
    EXPECT_EQ(sendWorkerCommand(context, 2), 0x7777u);
    third.join();
    expectTimeOutsReported(0);
}

// The late acknowledgement has come and gone before the next hand-over starts: its signal is still pending on the
// event, and the next hand-over must wait for its own worker instead of taking the stale result.
inline void acknowledgementLeftSignalledAnswersNoLaterHandOver(SubServiceContext* context) {
    StandInWorker late{context, 5300, 0xBAD};
    late.start();
    EXPECT_EQ(sendWorkerCommand(context, 5), 258u);
    late.join();
    expectTimeOutsReported(1);
    StandInWorker next{context, 300, 0x600D};
    next.start();
    EXPECT_EQ(sendWorkerCommand(context, 3), 0x600Du);
    next.join();
    expectTimeOutsReported(0);
}

}  // namespace handshake_cases
