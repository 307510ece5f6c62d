// Hot-plug reconciliation inside the worker: it runs on every wake before the wake is dealt with (so before a
// command is acknowledged) and outside the data-set mutex. A disagreement it finds only marks the AtaDisk key for a
// reset; the next refresh's publication, under the mutex, empties the key and writes the disks afresh. A wake that
// refreshes nothing leaves the published values as they were, also after a stop.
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
    void idleWakeKeepsTheValues(DWORD command);
    unsigned phyReads() const { return controller->counters().requests[kCsmiGetPhyInfo]; }
    static bool markStillThere() {
        std::vector<std::string> names = valueNames(ataDiskKey().c_str());
        return std::find(names.begin(), names.end(), "Mark") != names.end();
    }

    SubServiceContext context{};
    std::shared_ptr<SimCsmiController> controller;
};

// While idle nothing refreshes: a mismatch found by an idle wake leaves the published disks as they were until
// the next refresh, which carries the reset out and publishes the change.
void HotPlugWorkerTest::idleWakeKeepsTheValues(DWORD command) {
    launch();
    const unsigned reads = phyReads();
    change("csmiPull", {{"port", 2}, {"phy", 1}});
    EXPECT_EQ(sendWorkerCommand(&context, command), 0u);
    EXPECT_EQ(phyReads(), reads + 1) << "reconciled before the acknowledgement";
    EXPECT_TRUE(markStillThere()) << "no wake without a refresh touches the key";
    EXPECT_EQ(ataDiskValues(), (std::vector<std::string>{"AtaDisk000", "AtaDisk001"}));
    EXPECT_EQ(controller->counters().requests[kCsmiGetCntlrStatus], 1u) << "only start-up's refresh";
    EXPECT_TRUE(takeEvents().empty());

    // A second marking wake, then the refresh: one reset, and the first miss still publishes both disks.
    EXPECT_EQ(sendWorkerCommand(&context, command), 0u);
    EXPECT_TRUE(markStillThere());
    EXPECT_EQ(ataDiskValues(), (std::vector<std::string>{"AtaDisk000", "AtaDisk001"})) << "still start-up's values";
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_FALSE(markStillThere()) << "the refresh emptied the key first";
    EXPECT_EQ(ataDiskValues(), std::vector<std::string>{"AtaDisk000"}) << "second miss: removed";
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(HotPlugWorkerTest, StopPollingWhileIdleKeepsTheValuesUntilTheNextRefresh) {
    idleWakeKeepsTheValues(kCommandStopPolling);
}

TEST_F(HotPlugWorkerTest, PollNowWhileIdleKeepsTheValuesUntilTheNextRefresh) {
    idleWakeKeepsTheValues(kCommandPollNow);
}

// The stop's own wake reconciles and refreshes nothing: the last published values stay readable after the stop.
TEST_F(HotPlugWorkerTest, PullThenStopLeavesTheLastValuesReadable) {
    launch();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    const std::vector<BYTE> second = readValue(ataDiskKey().c_str(), "AtaDisk001");
    ASSERT_EQ(second.size(), sizeof(AtaDiskPublished));
    markAtaDiskKey();
    change("csmiPull", {{"port", 2}, {"phy", 1}});
    const unsigned reads = phyReads();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandExit), 0u);  // acknowledged after the wake's reconciliation
    EXPECT_EQ(phyReads(), reads + 1) << "the stop's wake reconciled";
    EXPECT_TRUE(markStillThere());
    EXPECT_EQ(ataDiskValues(), (std::vector<std::string>{"AtaDisk000", "AtaDisk001"}));
    EXPECT_EQ(readValue(ataDiskKey().c_str(), "AtaDisk001"), second);
    EXPECT_TRUE(takeEvents().empty());
}

// The idle state that command 1 leaves a polling worker in keeps waking once per interval, reconciling and
// refreshing nothing: the values stay on every such wake.
TEST_F(HotPlugWorkerTest, IdleIntervalWakesKeepTheValues) {
    controller = addCsmi(2, 2, {0, 1});
    discover(&context.dataSet);
    context.timeoutMs = 20;
    context.dataSet.header.headerRevision = 14;
    ASSERT_EQ(refresh(&context.dataSet, true), 0u);
    ASSERT_EQ(launchWorker(&context), 0u);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandBegin), 0u);
    markAtaDiskKey();
    takeEvents();
    change("csmiPull", {{"port", 2}, {"phy", 1}});
    const unsigned reads = phyReads();
    for (int i = 0; i < 200 && phyReads() < reads + 3; ++i) Sleep(10);
    ASSERT_GE(phyReads(), reads + 3) << "the idle worker wakes once per interval";
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStopPolling), 0u);
    EXPECT_TRUE(markStillThere());
    EXPECT_EQ(ataDiskValues(), (std::vector<std::string>{"AtaDisk000", "AtaDisk001"}))
        << "the second miss removed the record, yet nothing was published";
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_EQ(ataDiskValues(), std::vector<std::string>{"AtaDisk000"});
    EXPECT_FALSE(markStillThere());
}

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

TEST_F(HotPlugWorkerTest, MutexHeldPastASecondKeepsTheValuesUntilTheNextRefresh) {
    launch();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    takeEvents();
    markAtaDiskKey();
    change("csmiPlug", {{"port", 2}, {"phy", 1}, {"disk", "P2D1"}});  // change count only: no reset
    change("csmiPull", {{"port", 2}, {"phy", 0}});
    {
        MutexHolder holder;
        holder.start();
        EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
        EXPECT_TRUE(markStillThere()) << "the skipped poll carried out nothing";
        EXPECT_EQ(ataDiskValues(), (std::vector<std::string>{"AtaDisk000", "AtaDisk001"}));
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
