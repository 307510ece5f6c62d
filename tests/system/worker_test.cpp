// The worker's states and wakes, the handshake on both sides, and the stop path, on a data set the test builds.
// Its one controller is a CSMI controller of the simulated machine: every refresh reads its status once, so the
// model's request count is the number of refreshes; the registry shows what the refresh published.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>

#include "csmi/csmi_controller.h"
#include "dataset/publish.h"
#include "dataset/record_lists.h"
#include "entry/named_objects.h"
#include "entry/object_security.h"
#include "entry/sub_service.h"
#include "handshake_cases.h"
#include "mutex_holder.h"
#include "platform/csmi_layout.h"
#include "platform/vlmmdisk.h"
#include "system_fixture.h"

namespace {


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

// Whether any object, of whatever kind, is alive under the name.
bool nameInUse(const char* name) {
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, name);
    if (h != nullptr) {
        CloseHandle(h);
        return true;
    }
    return GetLastError() != ERROR_FILE_NOT_FOUND;
}

class WorkerTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_EQ(resetKeyTree(), 0u);
    }
    void TearDown() override {
        endWorker(&context);
        // Once the worker has ended its names are free again: a handle a case left open would keep the object
        // alive under the name, and the next case would meet it as another process's.
        EXPECT_FALSE(nameInUse(kDataSetMutexName)) << "a handle to the data-set mutex was left open";
        EXPECT_FALSE(nameInUse(kCollectEventName)) << "a handle to the collect event was left open";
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
    // A hand-over stored as the host stores one, with the next number, but signalled by the case itself: what a
    // worker finds when the host is not waiting for it. Returns its number.
    DWORD storeNextHandOver(DWORD command) {
        const DWORD sequence = loadHandOver(&context).sequence + 1;
        storeHandOver(&context, {sequence, command});
        return sequence;
    }
    // One signal of the command event, acknowledged for `sequence` with result 0.
    void signalAndExpectAcknowledged(DWORD sequence) {
        ASSERT_TRUE(SetEvent(context.commandEvent));
        ASSERT_EQ(WaitForSingleObject(context.acknowledgeEvent, 5000), WAIT_OBJECT_0);
        EXPECT_EQ(loadShared(context.acknowledgedSequence), sequence);
        EXPECT_EQ(loadShared(context.commandResult), 0u);
    }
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

TEST_F(WorkerTest, WorkerWithoutMutexReportsOnceAndMakesItAtTheNextPoll) {
    vlw32FailObjectCreation(4);  // after both events and the thread: the worker's mutex
    launch(60000);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E09, kDataSetMutexName, 8)}));
    vlw32FailObjectCreation(1);  // the first poll's second try fails too
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    vlw32FailObjectCreation(0);
    EXPECT_EQ(refreshes(), 0u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E0D, kDataSetMutexName, 0xFFFFFFFF)}));
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_EQ(refreshes(), 1u) << "the next poll made the mutex and refreshed";
    EXPECT_TRUE(takeEvents().empty());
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
    const DWORD sequence = storeNextHandOver(kCommandPollNow);
    for (int signal = 0; signal < 2; ++signal) {
        SCOPED_TRACE(signal);
        ASSERT_NO_FATAL_FAILURE(signalAndExpectAcknowledged(sequence));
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

TEST_F(WorkerTest, AHandOverTheHostGaveUpIsNoCommand) {
    // The host's wait ran out before the worker read the hand-over: it left the command word at 0, and the
    // worker that wakes for it late finds nothing to carry out.
    launch(60000);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    ASSERT_EQ(refreshes(), 1u);
    ASSERT_NO_FATAL_FAILURE(signalAndExpectAcknowledged(storeNextHandOver(kCommandNone)));
    EXPECT_EQ(refreshes(), 1u) << "nothing was refreshed for it";
    EXPECT_TRUE(takeEvents().empty()) << "a withdrawn hand-over is not an unknown command";
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u) << "the next hand-over runs";
    EXPECT_EQ(refreshes(), 2u);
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

// Another local account's process that made a worker's name first, and what the worker must make of it. The
// squatter is the test thread under that account; the worker and the readers run as SYSTEM.
constexpr char kUserAccount[] = "S-1-5-21-1004336348-1177238915-682003330-1001";
constexpr char kAdministratorAccount[] = "S-1-5-21-1004336348-1177238915-682003330-500";

enum class SquatKind {
    HeldMutex,
    EventUnderMutexName,
    ManualResetCollectEvent,
    CollectEventEmptyDacl,
    // Owned as the worker's own would be, but open to others: an owner says nothing of who else was let in.
    AdministratorsEventOpenToEveryone,
    AdministratorsEventWithItsDefaultDacl,  // which grants the administrator's own account
    SystemMutexGrantingAUser,
};

// Makes an object under `name` with the descriptor given as text.
HANDLE createWithDescriptor(bool mutex, const char* name, const char* descriptorText) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(descriptorText, SDDL_REVISION_1, &descriptor, nullptr))
        return nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    HANDLE object = mutex ? CreateMutexA(&attributes, FALSE, name) : CreateEventA(&attributes, FALSE, FALSE, name);
    LocalFree(descriptor);
    return object;
}

struct Squat {
    const char* name;
    SquatKind kind;
    std::vector<std::string> reported;  // once, at the worker's start
    bool mutexLost;                     // every poll fails and is reported with 0x84350E0D
    bool eventLost;                     // no on-demand refresh
};

struct Squatter {
    HANDLE object = nullptr;
    void make(SquatKind kind) {
        vlw32SetAccount(kUserAccount, FALSE);
        switch (kind) {
            case SquatKind::HeldMutex: object = CreateMutexA(nullptr, TRUE, kDataSetMutexName); break;
            case SquatKind::EventUnderMutexName: object = CreateEventA(nullptr, TRUE, FALSE, kDataSetMutexName); break;
            case SquatKind::ManualResetCollectEvent:
                object = CreateEventA(nullptr, TRUE, TRUE, kCollectEventName);
                break;
            case SquatKind::CollectEventEmptyDacl:
                object = createWithDescriptor(false, kCollectEventName, "D:");
                break;
            case SquatKind::AdministratorsEventOpenToEveryone:
                vlw32SetAccount(kAdministratorAccount, TRUE);
                object = createWithDescriptor(false, kCollectEventName, "O:BAD:P(A;;GA;;;BA)(A;;GA;;;WD)");
                break;
            case SquatKind::AdministratorsEventWithItsDefaultDacl:
                vlw32SetAccount(kAdministratorAccount, TRUE);
                object = CreateEventA(nullptr, FALSE, FALSE, kCollectEventName);
                break;
            case SquatKind::SystemMutexGrantingAUser:
                vlw32SetAccount("S-1-5-18", TRUE);
                object = createWithDescriptor(true, kDataSetMutexName,
                                              "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GX;;;S-1-5-21-1004336348-"
                                              "1177238915-682003330-1001)");
                break;
        }
        vlw32SetAccount("S-1-5-18", TRUE);
    }
    void leave() {
        if (object == nullptr) return;
        ReleaseMutex(object);  // only the held mutex is owned; the others answer error 6 or 288
        CloseHandle(object);
        object = nullptr;
    }
    ~Squatter() { leave(); }
};

class SquatTest : public WorkerTest {
protected:
    void TearDown() override {
        vlw32SetAccount("S-1-5-18", TRUE);
        WorkerTest::TearDown();
    }
    // Whether a reader's signal of the collect event refreshes at once. The worker makes its event again just
    // after it acknowledged a command: the reader gives it a moment to appear.
    bool collectRefreshes() {
        HANDLE collect = nullptr;
        for (DWORD start = GetTickCount(); collect == nullptr && GetTickCount() - start < 1000; Sleep(5))
            collect = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kCollectEventName);
        if (collect == nullptr) return false;
        unsigned before = refreshes();
        SetEvent(collect);
        CloseHandle(collect);
        return waitForRefreshes(before + 1, 1000);
    }
};

class SquatCaseTest : public SquatTest, public ::testing::WithParamInterface<Squat> {};

TEST_P(SquatCaseTest, ObjectMadeFirstByAnotherAccountIsRefusedAndReportedOnce) {
    const Squat& c = GetParam();
    {
        Squatter squatter;
        squatter.make(c.kind);
        ASSERT_NE(squatter.object, nullptr);
        launch(60000);
        EXPECT_EQ(takeEvents(), c.reported);

        EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
        Sleep(200);  // a signalled manual-reset event would wake the worker without end
        EXPECT_EQ(refreshes(), c.mutexLost ? 0u : 1u) << "only command 2's refresh";
        EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
        EXPECT_EQ(refreshes(), c.mutexLost ? 0u : 2u);
        std::vector<std::string> perPoll;
        if (c.mutexLost) perPoll.assign(2, eventLine(0x84350E0D, kDataSetMutexName, 0xFFFFFFFF));
        EXPECT_EQ(takeEvents(), perPoll) << "the refusal is not reported again";
        if (c.eventLost) {
            EXPECT_FALSE(collectRefreshes());
        }

        // The squatter ends: the worker's next wake makes its own objects, and everything works again.
        squatter.leave();
        EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
        EXPECT_EQ(refreshes(), c.mutexLost ? 1u : 3u);
        EXPECT_TRUE(collectRefreshes());
        EXPECT_TRUE(takeEvents().empty());
        HANDLE m = OpenMutexA(READ_CONTROL, FALSE, kDataSetMutexName);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(securedForSystemAndAdministrators(m)) << "the worker's own mutex now";
        CloseHandle(m);
    }
}


const Squat kSquats[] = {
    {"mutex made and held", SquatKind::HeldMutex, {eventLine(0x84350E09, kDataSetMutexName, 183)}, true, false},
    {"event under the mutex's name",
     SquatKind::EventUnderMutexName,
     {eventLine(0x84350E09, kDataSetMutexName, 6)},
     true,
     false},
    {"manual-reset collect event, signalled",
     SquatKind::ManualResetCollectEvent,
     {eventLine(0x84350E06, kCollectEventName, 183)},
     false,
     true},
    {"collect event with an empty DACL",
     SquatKind::CollectEventEmptyDacl,
     {eventLine(0x84350E06, kCollectEventName, 5)},
     false,
     true},
    {"Administrators' collect event open to everyone",
     SquatKind::AdministratorsEventOpenToEveryone,
     {eventLine(0x84350E06, kCollectEventName, 183)},
     false,
     true},
    {"Administrators' collect event with its maker's default DACL",
     SquatKind::AdministratorsEventWithItsDefaultDacl,
     {eventLine(0x84350E06, kCollectEventName, 183)},
     false,
     true},
    {"SYSTEM's mutex that a user may wait on",
     SquatKind::SystemMutexGrantingAUser,
     {eventLine(0x84350E09, kDataSetMutexName, 183)},
     true,
     false},
};
INSTANTIATE_TEST_SUITE_P(Squats, SquatCaseTest, ::testing::ValuesIn(kSquats),
                         [](const ::testing::TestParamInfo<Squat>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             return name;
                         });

TEST_F(SquatTest, ObjectsMadeFirstBySystemOrAnAdministratorAreKept) {
    // An agent reader made both before the worker started: SYSTEM the mutex (its default DACL lets only SYSTEM
    // and the Administrators group in), an administrator the event with the worker's own descriptor.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, kDataSetMutexName);
    vlw32SetAccount(kAdministratorAccount, TRUE);
    HANDLE event = createWithDescriptor(false, kCollectEventName, kNamedObjectDescriptor);
    vlw32SetAccount("S-1-5-18", TRUE);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(event, nullptr);
    launch(60000);
    EXPECT_TRUE(takeEvents().empty());
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_EQ(refreshes(), 1u);
    ASSERT_TRUE(SetEvent(event));
    EXPECT_TRUE(waitForRefreshes(2, 1000)) << "the kept event is the one the worker waits on";
    // The refresh is counted before the worker writes its status record and gives the mutex back.
    ASSERT_EQ(WaitForSingleObject(mutex, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_EQ(refreshes(), 2u) << "the kept mutex is the one the worker takes";
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E0D, kDataSetMutexName, 258)}));
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    CloseHandle(event);
}

TEST_F(SquatTest, AnAdministratorsManualResetEventIsRefusedForItsKind) {
    vlw32SetAccount(kAdministratorAccount, TRUE);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, kCollectEventName);
    vlw32SetAccount("S-1-5-18", TRUE);
    launch(60000);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E06, kCollectEventName, 183)}));
    CloseHandle(event);
}

// A host that is neither SYSTEM nor an administrator may not name the Administrators group as owner
// (ERROR_INVALID_OWNER): the worker makes both objects with the same DACL and the host's own owner, and polls,
// publishes and answers a reader's signal as it does for SYSTEM.
TEST_F(SquatTest, AHostThatMayNotNameTheAdministratorsOwnsTheObjectsItselfWithTheSameDacl) {
    vlw32SetAccount(kUserAccount, FALSE);
    launch(60000);
    EXPECT_TRUE(takeEvents().empty()) << "no 0x84350E09 or 0x84350E06 with 1307";
    EXPECT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    EXPECT_EQ(refreshes(), 1u);
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_EQ(refreshes(), 2u) << "the worker takes its own mutex";

    // Read as SYSTEM, as the agent's readers run.
    vlw32SetAccount("S-1-5-18", TRUE);
    for (bool mutex : {true, false}) {
        SCOPED_TRACE(mutex ? "mutex" : "event");
        HANDLE object = mutex ? OpenMutexA(READ_CONTROL | SYNCHRONIZE, FALSE, kDataSetMutexName)
                              : OpenEventA(READ_CONTROL | SYNCHRONIZE, FALSE, kCollectEventName);
        ASSERT_NE(object, nullptr);
        ObjectSecurity security;
        ASSERT_EQ(readObjectSecurity(object, &security), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(security.owner, ObjectOwner::Other);
        EXPECT_STREQ(security.ownerSid, kUserAccount);
        EXPECT_EQ(security.grants, ObjectGrants::OnlySystemAndAdministrators);
        CloseHandle(object);
    }
    EXPECT_TRUE(collectRefreshes()) << "an administrator's signal refreshes at once";
    vlw32SetAccount("S-1-5-21-1004336348-1177238915-682003330-1002", FALSE);
    SetLastError(0);
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, kCollectEventName), nullptr) << "another user is refused";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    vlw32SetAccount(kUserAccount, FALSE);
    EXPECT_TRUE(takeEvents().empty());
    ASSERT_EQ(stopSubService(&context), 0u);
}

struct Reader {
    const char* account;
    BOOL administrator;
    DWORD error;  // 0: opened
};

TEST_F(SquatTest, ReadersOpenTheWorkersObjectsByNameAsSystemOrAdministrator) {
    launch(60000);
    const Reader readers[] = {
        {"S-1-5-18", TRUE, 0},
        {kAdministratorAccount, TRUE, 0},
        {kUserAccount, FALSE, ERROR_ACCESS_DENIED},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.account);
        vlw32SetAccount(r.account, r.administrator);
        HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kDataSetMutexName);
        DWORD mutexError = mutex == nullptr ? GetLastError() : 0;
        HANDLE event = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE | READ_CONTROL, FALSE, kCollectEventName);
        DWORD eventError = event == nullptr ? GetLastError() : 0;
        vlw32SetAccount("S-1-5-18", TRUE);
        EXPECT_EQ(mutexError, r.error);
        EXPECT_EQ(eventError, r.error);
        if (event != nullptr) {
            EXPECT_TRUE(securedForSystemAndAdministrators(event));
        }
        if (mutex != nullptr) CloseHandle(mutex);
        if (event != nullptr) CloseHandle(event);
    }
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
