// The worker under Wine, with Wine's real named mutex and collect event shared with a second process. The worker
// runs on a data set the test builds: one CSMI controller of the simulated machine, whose status every refresh
// reads once, so the model's request count is the number of refreshes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../common/published_keys.h"
#include "csmi/csmi_controller.h"
#include "dataset/publish.h"
#include "dataset/record_lists.h"
#include "entry/sub_service.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "platform/csmi_layout.h"
#include "platform/vlmmdisk.h"

namespace {

DWORD runProgram(std::string command, bool wait, HANDLE* process) {
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return GetLastError();
    CloseHandle(info.hThread);
    if (!wait) {
        *process = info.hProcess;
        return 0;
    }
    WaitForSingleObject(info.hProcess, 20000);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    return code;
}

DWORD runPeer(const std::string& arguments, bool wait, HANDLE* process) {
    return runProgram("dataset_peer.exe " + arguments, wait, process);
}

class WineWorkerTest : public ::testing::Test {
protected:
    void launch() {
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        installed = true;
        controller = simAddCsmiController(machine, 3, SimCsmiDescription{}, "simcsmi");
        ASSERT_EQ(resetKeyTree(), 0u);
        context.timeoutMs = 60000;
        context.dataSet.header.headerRevision = 14;
        ControllerRecord* c = nullptr;
        ASSERT_EQ(createController(&c), 0u);
        c->kind = kKindCsmiRaid;
        context.dataSet.controllers = insertController(nullptr, c);
        ASSERT_EQ(allocRecord(&c->controllerHandle), 0u);
        c->controllerHandle->kind = kKindCsmiRaid;
        ASSERT_EQ(CsmiSasOpenHandle(3, &c->controllerHandle->osHandle), 0u);
        AtaDiskRecord* d = nullptr;
        ASSERT_EQ(createAtaDisk(0, &d), 0u);
        d->published.condition = 2;
        c->disks = insertByIndex(nullptr, d);
        countMonitoredDisk(&context.dataSet);
        ASSERT_EQ(launchWorker(&context), 0u);
    }
    void TearDown() override {
        if (!installed) return;
        EXPECT_EQ(stopSubService(&context), 0u);
        WaitForSingleObject(context.workerThread, 5000);
        CloseHandle(context.workerThread);
        CloseHandle(context.commandEvent);
        CloseHandle(context.acknowledgeEvent);
        releaseControllers(context.dataSet.controllers);
        simUninstallMachine();
    }
    unsigned refreshes() const { return controller->counters().requests[kCsmiGetCntlrStatus]; }
    bool waitForRefreshes(unsigned count, DWORD ms) const {
        DWORD start = GetTickCount();
        while (refreshes() < count && GetTickCount() - start < ms) Sleep(5);
        return refreshes() >= count;
    }

    SimMachine machine;
    bool installed = false;
    std::shared_ptr<SimCsmiController> controller;
    SubServiceContext context{};
};

class CrossProcessWorkerTest : public WineWorkerTest {
protected:
    void SetUp() override {
        launch();
        ASSERT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
        simClearEvents();
    }
};

TEST_F(CrossProcessWorkerTest, MutexHeldByAnotherProcessSkipsThePoll) {
    unsigned before = refreshes();
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "vlmide-test-peer-ready");
    ResetEvent(ready);
    HANDLE peer = nullptr;
    ASSERT_EQ(runPeer("hold-mutex 3000", false, &peer), 0u);
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0);

    DWORD start = GetTickCount();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    DWORD took = GetTickCount() - start;
    EXPECT_GE(took, 900u) << "the worker waited for the mutex about a second";
    EXPECT_EQ(refreshes(), before) << "nothing was refreshed or published";
    std::vector<SimEvent> events = simEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0x84350E0Du);
    EXPECT_EQ(events[0].text, kDataSetMutexName);
    EXPECT_EQ(events[0].number, 258u);

    ASSERT_EQ(WaitForSingleObject(peer, 20000), WAIT_OBJECT_0);
    CloseHandle(peer);
    CloseHandle(ready);
    simClearEvents();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_EQ(refreshes(), before + 1) << "after the release the next wake publishes";
    EXPECT_TRUE(simEvents().empty());
}

TEST_F(CrossProcessWorkerTest, CollectEventFromAnotherProcessRefreshesAtOnce) {
    unsigned before = refreshes();
    EXPECT_EQ(runPeer("signal-collect", true, nullptr), 0u);
    EXPECT_TRUE(waitForRefreshes(before + 1, 10000));
    EXPECT_TRUE(simEvents().empty());
}

TEST_F(CrossProcessWorkerTest, PublishedKeysAreVolatileInWinesRegistry) { expectPublishedKeysVolatile(); }

// Another local process made one of the names first, with no descriptor (Wine then names no owner), one that
// grants nothing, or one owned as the worker's would be but open to everyone. The worker refuses the object once, no signal of the squatter's wakes it, and once the squatter
// has ended it makes its own objects at its next wake: publication and on-demand refresh come back by themselves.
struct WineSquat {
    const char* kind;
    DWORD code;   // reported once at the worker's start, with the name
    DWORD error;  // and this error
    bool mutexLost;
};

class WineSquatTest : public WineWorkerTest, public ::testing::WithParamInterface<WineSquat> {
protected:
    void TearDown() override {
        WineWorkerTest::TearDown();
        // A case that failed half-way must not leave its squatter holding a name for the next one.
        if (squatter != nullptr) {
            if (WaitForSingleObject(squatter, 0) == WAIT_TIMEOUT) TerminateProcess(squatter, 9);
            WaitForSingleObject(squatter, 5000);
            CloseHandle(squatter);
        }
    }
    HANDLE squatter = nullptr;
};

TEST_P(WineSquatTest, RefusedOnceAndRecoveredWhenTheSquatterEnds) {
    const WineSquat& c = GetParam();
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "vlmide-test-squatter-ready");
    ResetEvent(ready);
    ASSERT_EQ(runProgram(std::string("object_squatter.exe ") + c.kind + " 3000", false, &squatter), 0u);
    ASSERT_EQ(WaitForMultipleObjects(2, std::vector<HANDLE>{ready, squatter}.data(), FALSE, 20000), WAIT_OBJECT_0)
        << "the squatter holds the name";
    launch();
    const char* name = c.code == 0x84350E09u ? kDataSetMutexName : kCollectEventName;
    std::vector<SimEvent> events = simEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, c.code);
    EXPECT_EQ(events[0].text, name);
    EXPECT_EQ(events[0].number, c.error);
    simClearEvents();

    ASSERT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
    Sleep(300);
    EXPECT_EQ(refreshes(), c.mutexLost ? 0u : 1u) << "no refresh but command 2's: no storm";
    events = simEvents();
    ASSERT_EQ(events.size(), c.mutexLost ? 1u : 0u) << "the refusal is not reported again";
    if (c.mutexLost) {
        EXPECT_EQ(events[0].code, 0x84350E0Du);
        EXPECT_EQ(events[0].number, WAIT_FAILED);
    }
    if (!c.mutexLost) {
        // A reader signals what it finds under the name (the squatter's event, or nothing it may open).
        runPeer("signal-collect", true, nullptr);
        Sleep(300);
        EXPECT_EQ(refreshes(), 1u) << "no on-demand refresh through the squatter's event";
    }

    ASSERT_EQ(WaitForSingleObject(squatter, 20000), WAIT_OBJECT_0);
    CloseHandle(ready);
    simClearEvents();
    unsigned before = refreshes();
    EXPECT_EQ(sendWorkerCommand(&context, kCommandPollNow), 0u);
    EXPECT_EQ(refreshes(), before + 1) << "publication resumes without a restart";
    // The worker makes its event again just after it acknowledged: give it a moment.
    DWORD signalled = 1;
    for (int tries = 0; tries < 50 && signalled != 0; ++tries) {
        signalled = runPeer("signal-collect", true, nullptr);
        if (signalled != 0) Sleep(20);
    }
    EXPECT_EQ(signalled, 0u);
    EXPECT_TRUE(waitForRefreshes(before + 2, 10000)) << "on-demand refresh resumes";
    EXPECT_TRUE(simEvents().empty());
}

const WineSquat kWineSquats[] = {
    {"mutex", 0x84350E09u, ERROR_ALREADY_EXISTS, true},
    {"mutex-event", 0x84350E09u, ERROR_INVALID_HANDLE, true},
    {"manual-event", 0x84350E06u, ERROR_ALREADY_EXISTS, false},
    {"empty-dacl", 0x84350E06u, ERROR_ACCESS_DENIED, false},
    {"foreign-owner", 0x84350E06u, ERROR_ALREADY_EXISTS, false},
    // Owned as the worker's would be, but with a DACL that lets everyone in.
    {"open-event", 0x84350E06u, ERROR_ALREADY_EXISTS, false},
    {"open-mutex", 0x84350E09u, ERROR_ALREADY_EXISTS, true},
};
INSTANTIATE_TEST_SUITE_P(Squats, WineSquatTest, ::testing::ValuesIn(kWineSquats),
                         [](const ::testing::TestParamInfo<WineSquat>& info) {
                             std::string name;
                             for (const char* p = info.param.kind; *p; ++p)
                                 if (*p != '-') name += *p;
                             return name;
                         });

}  // namespace
