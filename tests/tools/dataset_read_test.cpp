// The readers' side of the data-set mutex, on the registry and kernel objects of the build (the project's layer
// natively, Wine's for the windows build): which mutex is taken, a bounded wait on one that is held, an abandoned
// one, and the values read back as they were written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset/dataset_read.h"
#include "dataset/record_layouts.h"
#include "record_fixtures.h"
#include "vlwin32_test.h"

namespace {

class DataSetRead_ : public ::testing::Test {
protected:
    void SetUp() override {
        deleteRegistryTree(HKEY_LOCAL_MACHINE, kPublishedRootPath);
        HKEY key = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\VelmarStorage\\Ide\\AtaDisk", 0, nullptr,
                                                 REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition));
        disk_ = recordBytes(sampleDisk());
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExA(key, "AtaDisk000", 0, REG_BINARY, disk_.data(), static_cast<DWORD>(disk_.size())));
        RegCloseKey(key);
    }
    void TearDown() override { deleteRegistryTree(HKEY_LOCAL_MACHINE, "SYSTEM\\VelmarStorage"); }

    std::vector<uint8_t> disk_;
};

struct Holder {
    const char* name;
    HANDLE taken;
    HANDLE release;
    bool abandon;
    HANDLE mutex;  // left open by an abandoning holder, for the test to close
};

DWORD WINAPI holdMutex(LPVOID argument) {
    Holder* h = static_cast<Holder*>(argument);
    HANDLE mutex = CreateMutexA(nullptr, TRUE, h->name);
    h->mutex = mutex;
    SetEvent(h->taken);
    if (h->abandon) return 0;  // ends owning it
    WaitForSingleObject(h->release, INFINITE);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    return 0;
}

TEST_F(DataSetRead_, WithoutAWorkerTheReaderMakesNoMutexAndReadsWithoutOne) {
    DataSetRead read = readDataSetUnderMutex(1000, false);
    EXPECT_TRUE(read.mutex.missing);
    EXPECT_FALSE(read.mutex.taken);
    EXPECT_EQ(0u, read.mutex.openError);
    EXPECT_EQ(kBareDataSetMutexName, read.mutex.name);
    EXPECT_EQ("found no mutex, so no worker is running", read.mutex.how);
    EXPECT_NE(std::string::npos, describeMutex(read.mutex).find("nothing publishes"));
    SetLastError(0);
    EXPECT_EQ(nullptr, OpenMutexA(SYNCHRONIZE, FALSE, kBareDataSetMutexName)) << "the reader made none";
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    SubServiceProbe probe = probeSubService(&read.mutex);
    EXPECT_FALSE(probe.running);
    EXPECT_EQ(std::string("no ") + kBareDataSetMutexName + " exists", probe.why);
    ASSERT_EQ(ERROR_SUCCESS, read.result);
    ASSERT_EQ(2u, read.keys.size());
    EXPECT_EQ("SYSTEM\\VelmarStorage\\Ide\\AtaDisk", read.keys[1].path);
    ASSERT_EQ(1u, read.keys[1].values.size());
    EXPECT_EQ(disk_, read.keys[1].values[0].data);
    EXPECT_FALSE(read.keys[1].volatilityKnown);
}

// The worker's objects as it makes them: owned by the Administrators group, open to SYSTEM and Administrators.
struct WorkerObjects {
    HANDLE mutex = nullptr;
    HANDLE event = nullptr;
    explicit WorkerObjects(const char* descriptor = "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)") {
        PSECURITY_DESCRIPTOR sd = nullptr;
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(descriptor, SDDL_REVISION_1, &sd, nullptr));
        SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
        mutex = CreateMutexA(&attributes, FALSE, kBareDataSetMutexName);
        event = CreateEventA(&attributes, FALSE, FALSE, kBareCollectEventName);
        LocalFree(sd);
    }
    ~WorkerObjects() {
        if (mutex) CloseHandle(mutex);
        if (event) CloseHandle(event);
    }
};

TEST_F(DataSetRead_, TheEventsOwnerIsReportedBesideRunning) {
    {
        WorkerObjects worker;
        ASSERT_NE(nullptr, worker.event);
        DataSetRead read = readDataSetUnderMutex(1000, false);
        EXPECT_TRUE(read.mutex.taken);
        SubServiceProbe probe = probeSubService(&read.mutex);
        EXPECT_TRUE(probe.running);
        EXPECT_EQ(EventOwner::Administrators, probe.event.owner);
        EXPECT_FALSE(probe.takenOver());
        EXPECT_EQ("its collect event is owned by the Administrators group", probe.event.text);
    }
    // Made without a descriptor: SYSTEM owns it on Windows (and in the layer, which runs as SYSTEM); Wine names
    // no owner, and the reader says so and keeps its judgement.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, kBareCollectEventName);
    ASSERT_NE(nullptr, event);
    SubServiceProbe probe = probeSubService(nullptr);
    EXPECT_TRUE(probe.running);
    EXPECT_FALSE(probe.takenOver());
#if defined(_WIN32)
    EXPECT_EQ(EventOwner::NoneReported, probe.event.owner);
    EXPECT_EQ("the system names no owner of its collect event", probe.event.text);
#else
    EXPECT_EQ(EventOwner::System, probe.event.owner);
    EXPECT_EQ("its collect event is owned by SYSTEM", probe.event.text);
#endif
    CloseHandle(event);
}

// The mutex is judged as the event is, owner and DACL: the worker's own says nothing more; objects owned as the
// worker's are but open to everyone are named as possibly taken over, and the read is stale.
TEST_F(DataSetRead_, TheMutexsOwnerAndDaclAreJudgedAsTheEventsAre) {
    {
        WorkerObjects worker;
        ASSERT_NE(nullptr, worker.mutex);
        DataSetRead read = readDataSetUnderMutex(1000, false);
        EXPECT_TRUE(read.mutex.taken);
        EXPECT_EQ(EventOwner::Administrators, read.mutex.security.owner);
        EXPECT_EQ(ObjectGrants::OnlySystemAndAdministrators, read.mutex.security.grants);
        EXPECT_FALSE(read.mutex.security.takenOver());
        std::string text = describeMutex(read.mutex);
        EXPECT_EQ(0u, text.find("took ")) << text;
        EXPECT_EQ(std::string::npos, text.find("owned by")) << text;
    }
    WorkerObjects open("O:BAD:P(A;;GA;;;BA)(A;;GA;;;WD)");
    ASSERT_NE(nullptr, open.mutex);
    ASSERT_NE(nullptr, open.event);
    DataSetRead read = readDataSetUnderMutex(1000, false);
    EXPECT_TRUE(read.mutex.taken);
    EXPECT_EQ(EventOwner::Administrators, read.mutex.security.owner);
    EXPECT_EQ(ObjectGrants::Others, read.mutex.security.grants);
    EXPECT_EQ("S-1-1-0", read.mutex.security.granteeSid);
    EXPECT_TRUE(read.mutex.security.takenOver());
    std::string text = describeMutex(read.mutex);
    EXPECT_NE(std::string::npos, text.find("its data-set mutex is owned by the Administrators group, and its DACL "
                                           "lets another account in (S-1-1-0): it may have been taken over"))
        << text;
    SubServiceProbe probe = probeSubService(&read.mutex);
    EXPECT_TRUE(probe.takenOver());
    EXPECT_NE(std::string::npos, probe.event.text.find("collect event")) << probe.event.text;
    EXPECT_NE(std::string::npos, probe.event.text.find("(S-1-1-0): it may have been taken over")) << probe.event.text;
}

#if !defined(_WIN32)
// Accounts exist only in the layer's model: another account's objects, and a reader that is not an administrator.
constexpr char kUser[] = "S-1-5-21-1004336348-1177238915-682003330-1001";

TEST_F(DataSetRead_, AnEventOfAnotherAccountIsReportedAsTakenOver) {
    vlw32SetAccount(kUser, FALSE);
    HANDLE event = CreateEventA(nullptr, TRUE, TRUE, kBareCollectEventName);
    vlw32SetAccount("S-1-5-18", TRUE);
    ASSERT_NE(nullptr, event);
    SubServiceProbe probe = probeSubService(nullptr);
    EXPECT_TRUE(probe.running);
    EXPECT_EQ(EventOwner::Other, probe.event.owner);
    EXPECT_TRUE(probe.takenOver());
    EXPECT_EQ(kUser, probe.event.ownerSid);
    EXPECT_NE(std::string::npos, probe.event.text.find("may have been taken over")) << probe.event.text;
    EXPECT_NE(std::string::npos, probe.event.text.find(kUser)) << probe.event.text;
    CloseHandle(event);
}

TEST_F(DataSetRead_, AReaderThatMayNotOpenTheObjectsSaysAccessDeniedNotMissing) {
    WorkerObjects worker;
    ASSERT_NE(nullptr, worker.mutex);
    vlw32SetAccount(kUser, FALSE);
    DataSetRead read = readDataSetUnderMutex(1000, false);
    SubServiceProbe probe = probeSubService(&read.mutex);
    vlw32SetAccount("S-1-5-18", TRUE);
    EXPECT_FALSE(read.mutex.missing);
    EXPECT_FALSE(read.mutex.taken);
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), read.mutex.openError);
    EXPECT_NE(std::string::npos, describeMutex(read.mutex).find("SYSTEM or an administrator")) << describeMutex(read.mutex);
    EXPECT_TRUE(probe.running) << "the event exists, though the reader may not open it";
    EXPECT_EQ(EventOwner::Unreadable, probe.event.owner);
    EXPECT_FALSE(probe.takenOver());
    EXPECT_NE(std::string::npos, probe.event.text.find("may not open")) << probe.event.text;
}
#endif

TEST_F(DataSetRead_, AGlobalMutexIsPreferredAndAnExistingOneIsNeverReportedAsCreated) {
    HANDLE global = CreateMutexA(nullptr, FALSE, kGlobalDataSetMutexName);
    ASSERT_NE(nullptr, global);
    DataSetRead read = readDataSetUnderMutex(1000, false);
    EXPECT_TRUE(read.mutex.taken);
    EXPECT_EQ(kGlobalDataSetMutexName, read.mutex.name);
    EXPECT_EQ("opened the global mutex", read.mutex.how);
    EXPECT_NE(std::string::npos, describeMutex(read.mutex).find(std::string("took ") + kGlobalDataSetMutexName));
    CloseHandle(global);

    // Where one session holds every object (a service's session, Wine, the project's layer) the global name finds
    // the bare one too; either way the reader reports it as opened.
    HANDLE bare = CreateMutexA(nullptr, FALSE, kBareDataSetMutexName);
    ASSERT_NE(nullptr, bare);
    read = readDataSetUnderMutex(1000, false);
    EXPECT_TRUE(read.mutex.taken);
    EXPECT_NE(std::string::npos, read.mutex.how.find("opened")) << read.mutex.how;
    CloseHandle(bare);
}

TEST_F(DataSetRead_, AHeldMutexIsWaitedForBoundedAndTheReadSaysSo) {
    // Held under the bare name, as the worker makes it: the reader's wait is on the same object.
    Holder h{kBareDataSetMutexName, CreateEventA(nullptr, TRUE, FALSE, nullptr),
             CreateEventA(nullptr, TRUE, FALSE, nullptr), false, nullptr};
    HANDLE thread = CreateThread(nullptr, 0, holdMutex, &h, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(h.taken, 5000));
    DWORD before = GetTickCount();
    DataSetRead read = readDataSetUnderMutex(300, false);
    DWORD waited = GetTickCount() - before;
    EXPECT_FALSE(read.mutex.taken);
    EXPECT_EQ(WAIT_TIMEOUT, read.mutex.wait);
    EXPECT_GE(waited, 250u);
    EXPECT_NE(std::string::npos, describeMutex(read.mutex).find("read without the mutex"));
    EXPECT_NE(std::string::npos, describeMutex(read.mutex).find("more than 300 ms"));
    // The data set is read all the same, for a person to see with the warning.
    EXPECT_EQ(ERROR_SUCCESS, read.result);
    SetEvent(h.release);
    WaitForSingleObject(thread, 5000);
    CloseHandle(thread);
    CloseHandle(h.taken);
    CloseHandle(h.release);
}

TEST_F(DataSetRead_, AnAbandonedMutexIsTakenAndReported) {
    Holder h{kBareDataSetMutexName, CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr, true, nullptr};
    HANDLE thread = CreateThread(nullptr, 0, holdMutex, &h, 0, nullptr);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 5000));
    DataSetRead read = readDataSetUnderMutex(1000, false);
    EXPECT_TRUE(read.mutex.taken);
    EXPECT_TRUE(read.mutex.abandoned);
    EXPECT_NE(std::string::npos, describeMutex(read.mutex).find("previous owner had ended"));
    // Given back: the next reader takes it at once.
    EXPECT_FALSE(readDataSetUnderMutex(0, false).mutex.abandoned);
    CloseHandle(h.mutex);
    CloseHandle(thread);
    CloseHandle(h.taken);
}

TEST_F(DataSetRead_, AMissingRootIsAnErrorNotAnEmptyDataSet) {
    deleteRegistryTree(HKEY_LOCAL_MACHINE, kPublishedRootPath);
    DataSetRead read = readDataSetUnderMutex(100, false);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, read.result);
    EXPECT_TRUE(read.keys.empty());
}

struct Churn {
    HANDLE stop;
    unsigned resets;
};

// Hot-plug reconciliation deletes and recreates AtaDisk without the mutex, as fast as a worker may.
DWORD WINAPI churnAtaDisk(LPVOID argument) {
    Churn* c = static_cast<Churn*>(argument);
    HKEY ide = nullptr;
    RegOpenKeyA(HKEY_LOCAL_MACHINE, kPublishedRootPath, &ide);
    while (WaitForSingleObject(c->stop, 0) == WAIT_TIMEOUT) {
        RegDeleteKeyA(ide, "AtaDisk");
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExA(ide, "AtaDisk", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                            &disposition) == ERROR_SUCCESS)
            RegCloseKey(key);
        ++c->resets;
    }
    RegCloseKey(ide);
    return 0;
}

// The registry enumerates subkeys by position: a reader walking the root while AtaDisk, the first of them, goes
// and comes back finds the others shifted by one, and would skip one or see one twice.
TEST_F(DataSetRead_, ASiblingResetWhileTheTreeIsReadNeitherHidesNorRepeatsTheOtherKeys) {
    for (const char* name : {"AtapiDevice", "Controller", "Device", "LogicalDrive"}) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kPublishedRootPath) + "\\" + name).c_str(), 0,
                                  nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, &disposition));
        RegCloseKey(key);
    }
    Churn churn{CreateEventA(nullptr, TRUE, FALSE, nullptr), 0};
    HANDLE thread = CreateThread(nullptr, 0, churnAtaDisk, &churn, 0, nullptr);
    const std::string root = kPublishedRootPath;
    std::vector<std::string> wrong;
    for (int i = 0; i < 400 && wrong.size() < 5; ++i) {
        DataSetRead read = readDataSetUnguarded(false);
        std::vector<std::string> paths;
        for (const RegistryKeyCopy& k : read.keys)
            if (k.path != root + "\\AtaDisk") paths.push_back(k.path);
        const std::vector<std::string> expected = {root, root + "\\AtapiDevice", root + "\\Controller",
                                                   root + "\\Device", root + "\\LogicalDrive"};
        if (paths != expected) {
            std::string got;
            for (const std::string& p : paths) got += " " + p.substr(root.size());
            wrong.push_back("read " + std::to_string(i) + ":" + got);
        }
    }
    SetEvent(churn.stop);
    WaitForSingleObject(thread, 10000);
    CloseHandle(thread);
    CloseHandle(churn.stop);
    EXPECT_GT(churn.resets, 0u);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " reads wrong, first:" << (wrong.empty() ? "" : wrong[0]);
}

}  // namespace
