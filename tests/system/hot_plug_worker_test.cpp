// Hot-plug reconciliation inside the worker: it runs on every wake before the wake is dealt with (so before a
// command is acknowledged) and outside the data-set mutex, so the AtaDisk key it empties is written again only by
// a refresh that follows in the same wake.
#include <gtest/gtest.h>

#include "csmi_fixture.h"
#include "entry/sub_service.h"
#include "health/refresh.h"
#include "mutex_holder.h"

namespace {

class HotPlugWorkerTest : public CsmiTest {
protected:
    void TearDown() override {
        endWorker(&context);
        CsmiTest::TearDown();
    }
    // Two disks on phys 0 and 1 of a CSMI controller, found and published as start-up does, and a worker that is
    // idle with a long interval: only commands wake it.
    void launch() {
        controller = addCsmi(2, 2, {0, 1});
        discover(&context.dataSet);
        context.timeoutMs = 60000;
        context.dataSet.header.headerRevision = 14;
        ASSERT_EQ(refresh(&context.dataSet, true), 0u);
        ASSERT_EQ(launchWorker(&context), 0u);
        ASSERT_EQ(ataDiskValues(), (std::vector<std::string>{"AtaDisk000", "AtaDisk001"}));
        markAtaDiskKey();
        takeEvents();
    }
    static std::vector<std::string> ataDiskValues() {
        std::vector<std::string> names = valueNames(ataDiskKey().c_str());
        names.erase(std::remove(names.begin(), names.end(), "Mark"), names.end());
        return names;
    }
    void idleWakeEmptiesTheKey(DWORD command);
    unsigned phyReads() const { return controller->counters().requests[kCsmiGetPhyInfo]; }

    SubServiceContext context{};
    std::shared_ptr<SimCsmiController> controller;
};

// While idle nothing refreshes, so a mismatch found by an idle wake leaves the AtaDisk key empty until the next
// refresh: a reader in that time sees no disks.
void HotPlugWorkerTest::idleWakeEmptiesTheKey(DWORD command) {
    launch();
    const unsigned reads = phyReads();
    change("csmiPull", {{"port", 2}, {"phy", 1}});
    EXPECT_EQ(sendWorkerCommand(&context, command), 0u);
    EXPECT_EQ(phyReads(), reads + 1) << "reconciled before the acknowledgement";
    EXPECT_TRUE(ataDiskKeyWasReset());
    EXPECT_TRUE(ataDiskValues().empty()) << "no refresh follows an idle wake";
    EXPECT_EQ(controller->counters().requests[kCsmiGetCntlrStatus], 1u) << "only start-up's refresh";
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(HotPlugWorkerTest, StopPollingWhileIdleEmptiesTheKeyWithNoRefresh) {
    idleWakeEmptiesTheKey(kCommandStopPolling);
}

TEST_F(HotPlugWorkerTest, PollNowWhileIdleEmptiesTheKeyWithNoRefresh) { idleWakeEmptiesTheKey(kCommandPollNow); }

TEST_F(HotPlugWorkerTest, PollingWakeEmptiesTheKeyAndItsRefreshWritesItAgain) {
    launch();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_FALSE(ataDiskKeyWasReset()) << "nothing moved yet";

    change("csmiPull", {{"port", 2}, {"phy", 1}});
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_TRUE(ataDiskKeyWasReset());
    EXPECT_EQ(ataDiskValues(), (std::vector<std::string>{"AtaDisk000", "AtaDisk001"}))
        << "first miss: the disk is still published, by the refresh of the same wake";

    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_TRUE(ataDiskKeyWasReset());
    EXPECT_EQ(ataDiskValues(), std::vector<std::string>{"AtaDisk000"}) << "second miss: removed";

    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_FALSE(ataDiskKeyWasReset());
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(HotPlugWorkerTest, MutexHeldPastASecondLeavesTheKeyEmptyUntilTheNextRefresh) {
    launch();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    takeEvents();
    change("csmiPlug", {{"port", 2}, {"phy", 1}, {"disk", "P2D1"}});  // change count only: no reset
    change("csmiPull", {{"port", 2}, {"phy", 0}});
    {
        MutexHolder holder;
        holder.start();
        EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
        EXPECT_TRUE(ataDiskKeyWasReset()) << "reconciliation takes no mutex";
        EXPECT_TRUE(ataDiskValues().empty()) << "the refresh was skipped";
        EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E0D, kDataSetMutexName, 258)}));
    }
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_TRUE(ataDiskKeyWasReset()) << "second miss";
    EXPECT_EQ(ataDiskValues(), std::vector<std::string>{"AtaDisk000"});
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(HotPlugWorkerTest, PluggedDiskIsPublishedByTheRefreshOfTheSameWake) {
    launch();
    machine.ataDisks["fresh"] = csmiSerialDisk("FRESH03");
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    change("csmiPull", {{"port", 2}, {"phy", 1}});
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    const DWORD monitored = monitoredDisks(&context.dataSet);
    change("csmiPlug", {{"port", 2}, {"phy", 1}, {"disk", "fresh"}});
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_EQ(ataDiskValues(), (std::vector<std::string>{"AtaDisk000", "AtaDisk001"}));
    std::vector<BYTE> value = readValue(ataDiskKey().c_str(), "AtaDisk001");
    ASSERT_EQ(value.size(), sizeof(AtaDiskPublished));
    AtaDiskPublished published;
    std::memcpy(&published, value.data(), sizeof published);
    EXPECT_STREQ(published.serialNumber, "FRESH03");
    EXPECT_EQ(published.devicePosition, 22);
    EXPECT_EQ(monitoredDisks(&context.dataSet), monitored + 1) << "the host sees the disk counted";
}

}  // namespace
