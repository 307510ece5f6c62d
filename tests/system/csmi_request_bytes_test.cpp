// What the sub-service's CSMI requests carry to the driver beyond the header: the queries ask nothing, so every
// byte after the header is the caller's memory. It must be zeros, never what the stack or the heap held before.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "csmi_fixture.h"
#include "health/refresh.h"

namespace {

constexpr BYTE kPattern = 0xA5;
constexpr size_t kHeaderBytes = 28;

// Leaves the pattern in the stack below the caller, where the next call's locals will lie: a buffer that is
// not initialised then holds the pattern, not whatever zeros a fresh stack happens to have.
__attribute__((noinline)) void paintStack() {
    volatile BYTE area[64 * 1024];
    for (size_t i = 0; i < sizeof area; ++i) area[i] = kPattern;
}

class CsmiRequestBytesTest : public CsmiTest {};

TEST_F(CsmiRequestBytesTest, QueriesSendZerosAfterTheHeader) {
    std::shared_ptr<SimCsmiController> controller = addCsmi(3, 4, {0, 2});
    paintStack();
    discover();
    ASSERT_NE(controllerAt(0), nullptr);
    ASSERT_EQ(controllerAt(0)->kind, kKindCsmiRaid);
    paintStack();
    ASSERT_EQ(refresh(&dataSet, false), 0u);
    paintStack();
    EXPECT_EQ(csmiControllerStatus(controllerAt(0)), 2) << "the controller status is read";

    struct Query {
        const char* name;
        DWORD controlCode;
    };
    const Query queries[] = {
        {"driver info", kCsmiGetDriverInfo},
        {"controller configuration", kCsmiGetCntlrConfig},
        {"controller status", kCsmiGetCntlrStatus},
        {"RAID info", kCsmiGetRaidInfo},
        {"phy info", kCsmiGetPhyInfo},
    };
    const SimCsmiCounters counters = controller->counters();
    for (const Query& q : queries) {
        auto sent = counters.lastRequestBytes.find(q.controlCode);
        ASSERT_NE(sent, counters.lastRequestBytes.end()) << q.name << " was never sent";
        const std::vector<uint8_t>& bytes = sent->second;
        ASSERT_GT(bytes.size(), kHeaderBytes) << q.name;
        size_t nonZero = 0;
        size_t first = bytes.size();
        for (size_t i = kHeaderBytes; i < bytes.size(); ++i) {
            if (bytes[i] == 0) continue;
            ++nonZero;
            if (first == bytes.size()) first = i;
        }
        EXPECT_EQ(nonZero, 0u) << q.name << ": " << nonZero << " of " << bytes.size() - kHeaderBytes
                               << " bytes after the header were not zero, the first at offset " << first;
    }
    EXPECT_EQ(counters.malformed, 0u);
}

}  // namespace
