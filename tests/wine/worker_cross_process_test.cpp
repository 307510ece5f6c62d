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

DWORD runPeer(const std::string& arguments, bool wait, HANDLE* process) {
    std::string command = "dataset_peer.exe " + arguments;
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

class CrossProcessWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(simInstallMachine(&machine), 0u);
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
        ASSERT_EQ(sendWorkerCommand(&context, kCommandStartPolling), 0u);
        simClearEvents();
    }
    void TearDown() override {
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
    std::shared_ptr<SimCsmiController> controller;
    SubServiceContext context{};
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

}  // namespace
