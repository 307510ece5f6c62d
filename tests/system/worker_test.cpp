// The worker's states and wakes, the handshake on both sides, and the stop path, on a data set the test builds.
// Its one controller is a CSMI controller of the simulated machine: every refresh reads its status once, so the
// model's request count is the number of refreshes; the registry shows what the refresh published.
#include <gtest/gtest.h>

#include <atomic>

#include "csmi/csmi_controller.h"
#include "dataset/publish.h"
#include "dataset/record_lists.h"
#include "entry/sub_service.h"
#include "handshake_cases.h"
#include "mutex_holder.h"
#include "platform/csmi_layout.h"
#include "platform/vlmmdisk.h"
#include "system_fixture.h"

namespace {

constexpr char kController[] = "SYSTEM\\VelmarStorage\\Ide\\Controller";

bool controllerPublished() {
    LONG r = 0;
    readValue(kController, "Controller000", &r);
    return r == ERROR_SUCCESS;
}

void forgetPublication() {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kController, &key) != ERROR_SUCCESS) return;
    RegDeleteValueA(key, "Controller000");
    RegCloseKey(key);
}

bool namedObjectExists(const char* name) {
    HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, name);
    if (h == nullptr) return false;
    CloseHandle(h);
    return true;
}

class WorkerTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_EQ(resetKeyTree(), 0u);
    }
    void TearDown() override {
        endWorker(&context);
        SystemTest::TearDown();
    }
    // A monitored disk under a CSMI controller, as discovery leaves it, then steps 10 to 12 of start-up.
    void launch(DWORD intervalMs, DWORD expected = 0) {
        controller = simAddCsmiController(machine, 3, SimCsmiDescription{}, "simcsmi");
        context.timeoutMs = intervalMs;
        context.dataSet.header.headerRevision = 14;
        ControllerRecord* c = addController(&context.dataSet, 0, kKindCsmiRaid);
        ASSERT_EQ(allocRecord(&c->controllerHandle), 0u);
        c->controllerHandle->kind = kKindCsmiRaid;
        c->controllerHandle->phyIndex = kPhyControllerOwn;
        ASSERT_EQ(CsmiSasOpenHandle(3, &c->controllerHandle->osHandle), 0u);
        addDisk(c)->published.condition = 2;
        countMonitoredDisk(&context.dataSet);
        ASSERT_EQ(launchWorker(&context), expected);
    }
    unsigned refreshes() const { return controller->counters().requests[kCsmiGetCntlrStatus]; }
    bool waitForRefreshes(unsigned count, DWORD ms) const {
        DWORD start = GetTickCount();
        while (refreshes() < count && GetTickCount() - start < ms) Sleep(2);
        return refreshes() >= count;
    }
    SubServiceContext context{};
    std::shared_ptr<SimCsmiController> controller;
};

struct LaunchFailure {
    const char* name;
    unsigned failingCreation;  // 1 command event, 2 acknowledge event, 3 the thread
    DWORD result;
    std::vector<std::string> events;
};

TEST_F(WorkerTest, LaunchFailuresAreReportedAndReturned) {
    const LaunchFailure cases[] = {
        {"command event", 1, 0x84350E06, {eventLine(0x84350E06, nullptr, 8)}},
        {"acknowledge event", 2, 0x84350E06, {eventLine(0x84350E06, nullptr, 8)}},
        {"worker thread", 3, 0x84350E0B, {eventLine(0x84350E0B, nullptr, 8)}},
    };
    for (const LaunchFailure& c : cases) {
        SubServiceContext fresh{};
        fresh.dataSet.monitoredDiskCount = 1;
        vlw32FailObjectCreation(c.failingCreation);
        EXPECT_EQ(launchWorker(&fresh), c.result) << c.name;
        vlw32FailObjectCreation(0);
        EXPECT_EQ(takeEvents(), c.events) << c.name;
        EXPECT_EQ(fresh.workerThread, nullptr) << c.name;
        // Whatever was created stays in the control block; a later start-up closes it.
        if (fresh.commandEvent) CloseHandle(fresh.commandEvent);
        if (fresh.acknowledgeEvent) CloseHandle(fresh.acknowledgeEvent);
    }
}

TEST_F(WorkerTest, WorkerWithoutMutexReportsEveryPoll) {
    vlw32FailObjectCreation(4);  // after both events and the thread: the worker's mutex
    launch(60000);
    vlw32FailObjectCreation(0);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E09, kDataSetMutexName, 8)}));
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E0D, kDataSetMutexName, 0xFFFFFFFF),
                                                      eventLine(0x84350E0D, kDataSetMutexName, 0xFFFFFFFF)}));
}

TEST_F(WorkerTest, WorkerWithoutCollectEventStillPollsOnItsInterval) {
    vlw32FailObjectCreation(5);  // the collect event, after the mutex
    launch(50);
    vlw32FailObjectCreation(0);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E06, kCollectEventName, 8)}));
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_TRUE(waitForRefreshes(3, 3000)) << "time-out wakes on the command event alone";
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_TRUE(takeEvents().empty()) << "no failed two-handle waits";
}

TEST_F(WorkerTest, PollNowWhileIdleIsAcknowledgedWithoutRefresh) {
    launch(60000);
    forgetPublication();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_FALSE(controllerPublished());
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_TRUE(controllerPublished()) << "command 2 refreshes before it acknowledges";
    forgetPublication();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_TRUE(controllerPublished());
    forgetPublication();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_TRUE(controllerPublished()) << "command 2 while polling refreshes at once";
    forgetPublication();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStopPolling), 0u);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_FALSE(controllerPublished());
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(WorkerTest, AHandOverSignalledTwiceRunsOnce) {
    // What a worker finds when a hand-over arrived while it was still busy with the wake before: it reads the new
    // command in that wake, and the signal left behind wakes it once more for the same hand-over.
    launch(60000);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    ASSERT_EQ(refreshes(), 1u);
    const DWORD sequence = loadHandOver(&context).sequence + 1;
    storeHandOver(&context, {sequence, kCommandPollNow});
    for (int signal = 0; signal < 2; ++signal) {
        ASSERT_TRUE(SetEvent(context.commandEvent));
        ASSERT_EQ(WaitForSingleObject(context.acknowledgeEvent, 5000), WAIT_OBJECT_0) << signal;
        EXPECT_EQ(loadShared(context.acknowledgedSequence), sequence) << signal;
        EXPECT_EQ(loadShared(context.commandResult), 0u) << signal;
    }
    EXPECT_EQ(refreshes(), 2u) << "the second wake ran the poll again";
    EXPECT_TRUE(takeEvents().empty());
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u) << "the next hand-over runs";
    EXPECT_EQ(refreshes(), 3u);
}

TEST_F(WorkerTest, UnknownCommandIsReportedAndAnswered) {
    launch(60000);
    EXPECT_EQ(sendWorkerCommand(&context, 7), 0x84350E10u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E10, nullptr, 7)}));
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u) << "the worker goes on";
}

TEST_F(WorkerTest, CollectEventWhileIdleWaitsUntilPolling) {
    launch(60000);
    HANDLE collect = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kCollectEventName);
    ASSERT_NE(collect, nullptr);
    ASSERT_TRUE(SetEvent(collect));
    Sleep(200);
    EXPECT_EQ(refreshes(), 0u) << "the idle worker does not wait on the collect event";
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_TRUE(waitForRefreshes(2, 3000)) << "the event stayed signalled and brings a second refresh";
    Sleep(200);
    EXPECT_EQ(refreshes(), 2u) << "an auto-reset event wakes the worker once";
    ASSERT_TRUE(SetEvent(collect));
    EXPECT_TRUE(waitForRefreshes(3, 3000)) << "a signal while polling refreshes at once";
    CloseHandle(collect);
}

TEST_F(WorkerTest, IntervalZeroRefreshesBackToBack) {
    launch(0);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_TRUE(waitForRefreshes(20, 5000));
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStopPolling), 0u);
    unsigned stopped = refreshes();
    Sleep(100);
    EXPECT_EQ(refreshes(), stopped) << "command 3 silences the worker";
}

TEST_F(WorkerTest, TimeOutWakesRefreshOnlyWhilePolling) {
    launch(50);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_TRUE(waitForRefreshes(3, 3000)) << "a time-out wake refreshes while polling";
    // Idle entered from polling by command 1 keeps the interval but refreshes no more.
    EXPECT_EQ(sendWorkerCommand(&context, kCommandBegin), 0u);
    unsigned idle = refreshes();
    Sleep(300);
    EXPECT_EQ(refreshes(), idle);
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(WorkerTest, FailedControllerStatusIsPublishedByThePoll) {
    launch(60000);
    controller->change([](SimCsmiDescription& d) { d.status.status = 2; });
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    std::vector<BYTE> bytes = readValue(kController, "Controller000");
    ASSERT_EQ(bytes.size(), 187u);
    EXPECT_EQ(bytes[1], 3) << "condition";
    EXPECT_EQ(bytes[104], 3) << "controllerStatus";
    EXPECT_EQ(bytes[105], 3) << "controllerStatusRollup";
    EXPECT_EQ(readValue("SYSTEM\\VelmarStorage\\Ide", "MibStats")[1], 3) << "overall condition changed: MibStats";
}

TEST_F(WorkerTest, MutexHeldElsewhereSkipsThePollAndTheNextWakeTriesAgain) {
    launch(60000);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    MutexHolder holder;
    holder.start();
    forgetPublication();
    takeEvents();
    unsigned before = refreshes();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_FALSE(controllerPublished());
    EXPECT_EQ(refreshes(), before) << "the poll is skipped";
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E0D, kDataSetMutexName, 258)}));
    SetEvent(holder.letGo);
    WaitForSingleObject(holder.thread, 5000);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_TRUE(controllerPublished());
    EXPECT_EQ(refreshes(), before + 1);
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(WorkerTest, AbandonedMutexSkipsOnePollAndIsGivenBack) {
    launch(60000);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    {
        MutexHolder holder;
        holder.exitWithoutRelease = true;
        holder.start();
        WaitForSingleObject(holder.thread, 5000);
    }
    forgetPublication();
    takeEvents();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_FALSE(controllerPublished());
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E0D, kDataSetMutexName, 128)}));
    // Given back at once: another thread can take it, and the next poll runs.
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, kDataSetMutexName);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
    CloseHandle(m);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_TRUE(controllerPublished());
}

TEST_F(WorkerTest, ExitEndsTheThreadAndClosesTheNamedObjects) {
    launch(60000);
    EXPECT_TRUE(namedObjectExists(kCollectEventName));
    EXPECT_EQ(stopSubService(&context), 0u);
    // The stop returns once the thread has ended, not merely acknowledged: a host may unload the library at once.
    EXPECT_EQ(WaitForSingleObject(context.workerThread, 0), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(context.workerThread, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(namedObjectExists(kCollectEventName));
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(WorkerTest, SecondStartRetiresTheRunningWorkerFirst) {
    launch(60000);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    HKEY host = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Agent\\Host\\VLMIDE", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &host, &disposition),
              ERROR_SUCCESS);
    DWORD timeoutMs = 1000;
    ASSERT_EQ(RegSetValueExA(host, "Timeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&timeoutMs), 4), ERROR_SUCCESS);
    RegCloseKey(host);
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Agent\\Host", &host), ERROR_SUCCESS);
    // The new inventory of the empty machine has no disk: no worker may be left, and the old one has ended.
    EXPECT_EQ(startSubService(&context, &host), 0u);
    RegCloseKey(host);
    EXPECT_EQ(context.workerThread, nullptr);
    EXPECT_FALSE(namedObjectExists(kCollectEventName));
    EXPECT_EQ(monitoredDisks(&context.dataSet), 0u);
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(WorkerTest, StoppedWorkerAnswersNoMoreAndStopTerminatesAgain) {
    launch(60000);
    ASSERT_EQ(stopSubService(&context), 0u);
    WaitForSingleObject(context.workerThread, 5000);
    takeEvents();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 258u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E0F, nullptr, 258)}));
    EXPECT_EQ(stopSubService(&context), 258u);
    EXPECT_EQ(takeEvents(),
              (std::vector<std::string>{eventLine(0x84350E0F, nullptr, 258), eventLine(0x84350E0C, nullptr, 258)}));
}

using handshake_cases::StandInWorker;

class HandshakeTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        context.commandEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        context.acknowledgeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override {
        CloseHandle(context.commandEvent);
        CloseHandle(context.acknowledgeEvent);
        SystemTest::TearDown();
    }
    SubServiceContext context{};
};

TEST_F(HandshakeTest, OnTimeAcknowledgementReturnsTheWorkersResult) {
    StandInWorker w{&context, 50, 0x1234};
    w.start();
    EXPECT_EQ(sendWorkerCommand(&context, 2), 0x1234u);
    EXPECT_EQ(context.commandCode, 0u);
    w.join();
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(HandshakeTest, MissingAcknowledgementTimesOutAfterFiveSeconds) {
    StandInWorker w{&context, 0, 0, true};
    w.start();
    EXPECT_EQ(sendWorkerCommand(&context, 5), 258u);
    EXPECT_EQ(context.commandCode, 0u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E0F, nullptr, 258)}));
    w.join();
}

TEST_F(HandshakeTest, LateAcknowledgementNeverAnswersTheNextHandOver) {
    handshake_cases::lateAcknowledgementNeverAnswersTheNextHandOver(&context);
}

TEST_F(HandshakeTest, AcknowledgementLeftSignalledAnswersNoLaterHandOver) {
    handshake_cases::acknowledgementLeftSignalledAnswersNoLaterHandOver(&context);
}

TEST_F(HandshakeTest, CommandEventThatCannotBeSignalledFailsTheHandOver) {
    CloseHandle(context.commandEvent);
    context.commandEvent = nullptr;
    EXPECT_EQ(sendWorkerCommand(&context, 2), 0x84350E08u);
    EXPECT_EQ(context.commandCode, 0u);
    std::vector<std::string> events = takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], eventLine(0x84350E08, nullptr, 6));
}

TEST_F(HandshakeTest, StopWaitsForTheThreadWithinWhatIsLeftOfTheLimit) {
    struct StopCase {
        const char* name;
        DWORD delayMs;
        DWORD lingerMs;
        bool endedOnReturn;
        DWORD minMs;  // the least the stop can take
        DWORD maxMs;
    };
    const StopCase cases[] = {
        {"ends soon after its acknowledgement", 100, 400, true, 500, 4000},
        {"runs on past the limit", 1000, 8000, false, 5000, 7000},
    };
    for (const StopCase& c : cases) {
        context.dataSet.monitoredDiskCount = 1;
        StandInWorker w{&context, c.delayMs, 0};
        w.lingerMs = c.lingerMs;
        w.start();
        context.workerThread = w.thread;
        DWORD start = GetTickCount();
        EXPECT_EQ(stopSubService(&context), 0u) << c.name;
        DWORD took = GetTickCount() - start;
        EXPECT_EQ(WaitForSingleObject(w.thread, 0) == WAIT_OBJECT_0, c.endedOnReturn) << c.name;
        EXPECT_GE(took + 50, c.minMs) << c.name;
        EXPECT_LE(took, c.maxMs) << c.name;
        EXPECT_TRUE(takeEvents().empty()) << c.name << ": a wait that runs out reports nothing";
        w.join();
    }
}

TEST_F(HandshakeTest, StopOfAnUnresponsiveWorkerTerminatesIt) {
    context.dataSet.monitoredDiskCount = 1;
    StandInWorker w{&context, 0, 0, true};
    w.start();
    context.workerThread = w.thread;
    EXPECT_EQ(stopSubService(&context), 258u);
    EXPECT_EQ(takeEvents(),
              (std::vector<std::string>{eventLine(0x84350E0F, nullptr, 258), eventLine(0x84350E0C, nullptr, 258)}));
    EXPECT_EQ(WaitForSingleObject(w.thread, 2000), WAIT_OBJECT_0) << "the worker was terminated";
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(w.thread, &code));
    EXPECT_EQ(code, 0u) << "terminated with exit code 0, not ended by itself";
    w.join();
}

}  // namespace
