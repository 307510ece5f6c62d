// The native layer's own seams: heap fault injection, routing of the device and version calls to a provider,
// the TerminateThread emulation, and the parts of the layer Windows has no counterpart for.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "vlwin32.h"
#include "vlwin32_route.h"
#include "vlwin32_test.h"

#define EXPECT_LAST_ERROR(code) EXPECT_EQ(static_cast<DWORD>(code), GetLastError())

namespace {

TEST(Heap, BlocksAreZeroFilledAndCounted) {
    unsigned long allocationsBefore = vlw32AllocationCount();
    long liveBefore = vlw32LiveBlocks();
    for (SIZE_T size : {SIZE_T{1}, SIZE_T{64}, SIZE_T{4096}}) {
        // Dirty the memory the allocator may hand out next, so zero-filling is what makes it zero.
        void* dirty = HeapAlloc(GetProcessHeap(), 0, size);
        ASSERT_NE(nullptr, dirty);
        std::memset(dirty, 0xA5, size);
        HeapFree(GetProcessHeap(), 0, dirty);
        unsigned char* block = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, size));
        ASSERT_NE(nullptr, block);
        for (SIZE_T i = 0; i < size; ++i) {
            ASSERT_EQ(0, block[i]) << "byte " << i << " of " << size;
        }
        EXPECT_EQ(liveBefore + 1, vlw32LiveBlocks());
        EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
    }
    EXPECT_EQ(allocationsBefore + 6, vlw32AllocationCount());
    EXPECT_EQ(liveBefore, vlw32LiveBlocks());
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, nullptr));
    EXPECT_EQ(liveBefore, vlw32LiveBlocks());
}

TEST(Heap, TheArmedAllocationFailsAndOnlyThatOne) {
    long liveBefore = vlw32LiveBlocks();
    for (unsigned nth = 1; nth <= 4; ++nth) {
        SCOPED_TRACE(nth);
        vlw32FailAllocation(nth);
        void* blocks[6];
        for (unsigned i = 1; i <= 6; ++i) {
            SetLastError(0);
            blocks[i - 1] = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 16);
            if (i == nth) {
                EXPECT_EQ(nullptr, blocks[i - 1]) << "allocation " << i;
                EXPECT_LAST_ERROR(ERROR_NOT_ENOUGH_MEMORY);
            } else {
                EXPECT_NE(nullptr, blocks[i - 1]) << "allocation " << i;
            }
        }
        for (void* b : blocks) {
            HeapFree(GetProcessHeap(), 0, b);
        }
        EXPECT_EQ(liveBefore, vlw32LiveBlocks());
    }
    vlw32FailAllocation(2);
    vlw32FailAllocation(0);
    void* a = HeapAlloc(GetProcessHeap(), 0, 8);
    void* b = HeapAlloc(GetProcessHeap(), 0, 8);
    EXPECT_NE(nullptr, a);
    EXPECT_NE(nullptr, b);
    HeapFree(GetProcessHeap(), 0, a);
    HeapFree(GetProcessHeap(), 0, b);
}

TEST(Routing, TheBaseHasNoDevicesAndIsWindows7Sp1) {
    vlw32SetOsProvider(nullptr);
    SetLastError(0);
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    DWORD returned = 0;
    SetLastError(0);
    EXPECT_FALSE(
        DeviceIoControl(reinterpret_cast<HANDLE>(0x7000), 0x2D1400, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);
    IO_STATUS_BLOCK status{};
    EXPECT_EQ(STATUS_INVALID_HANDLE, NtDeviceIoControlFile(reinterpret_cast<HANDLE>(0x7000), nullptr, nullptr, nullptr,
                                                           &status, 0x4D008, nullptr, 0, nullptr, 0));
    DWORD version = GetVersion();
    EXPECT_EQ(6u, version & 0xFF);
    EXPECT_EQ(1u, (version >> 8) & 0xFF);
    EXPECT_EQ(7601u, version >> 16);
    EXPECT_EQ(vlw32BaseOsCalls()->getVersion(), version);
}

// A provider owning one device handle, forwarding everything else to the base, as the simulated machine does.
const HANDLE kDevice = reinterpret_cast<HANDLE>(0x7000);
std::atomic<int> g_deviceCloses{0};
std::atomic<int> g_forwardedCloses{0};

HANDLE WINAPI fakeCreateFile(LPCSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
    if (std::strcmp(path, "\\\\.\\Scsi0:") == 0) {
        return kDevice;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI fakeDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                                LPDWORD returned, LPOVERLAPPED overlapped) {
    if (device != kDevice) {
        return vlw32BaseOsCalls()->deviceIoControl(device, code, in, inLength, out, outLength, returned, overlapped);
    }
    *static_cast<DWORD*>(out) = code + 1;
    *returned = 4;
    return TRUE;
}

BOOL WINAPI fakeCloseHandle(HANDLE h) {
    if (h == kDevice) {
        ++g_deviceCloses;
        return TRUE;
    }
    ++g_forwardedCloses;
    return vlw32BaseOsCalls()->closeHandle(h);
}

DWORD WINAPI fakeGetVersion(void) { return 0x0A280006u; }

TEST(Routing, AnInstalledProviderAnswersAndForwardsTheRest) {
    const Vlw32OsCalls provider = {fakeCreateFile, fakeDeviceIoControl, fakeCloseHandle, nullptr, fakeGetVersion};
    vlw32SetOsProvider(&provider);
    g_deviceCloses = 0;
    g_forwardedCloses = 0;

    HANDLE device = CreateFileA("\\\\.\\Scsi0:", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(kDevice, device);
    DWORD out = 0;
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(device, 41, nullptr, 0, &out, 4, &returned, nullptr));
    EXPECT_EQ(42u, out);
    EXPECT_EQ(0x0A280006u, GetVersion());
    // A call the provider leaves out keeps the base behaviour.
    IO_STATUS_BLOCK status{};
    EXPECT_EQ(STATUS_INVALID_HANDLE,
              NtDeviceIoControlFile(device, nullptr, nullptr, nullptr, &status, 1, nullptr, 0, nullptr, 0));

    // CloseHandle goes to the provider for every handle; kernel objects come back to the layer through the base.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(1, g_deviceCloses.load());
    EXPECT_EQ(1, g_forwardedCloses.load());
    SetLastError(0);
    EXPECT_EQ(WAIT_FAILED, WaitForSingleObject(event, 0));
    EXPECT_LAST_ERROR(ERROR_INVALID_HANDLE);

    vlw32SetOsProvider(nullptr);
    EXPECT_EQ(0x1DB10106u, GetVersion());
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              CreateFileA("\\\\.\\Scsi0:", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
}

TEST(Handles, ValuesAreSmallMultiplesOfFour) {
    HANDLE handles[8];
    for (HANDLE& h : handles) {
        h = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        uintptr_t value = reinterpret_cast<uintptr_t>(h);
        EXPECT_NE(0u, value);
        EXPECT_NE(INVALID_HANDLE_VALUE, h);
        EXPECT_EQ(0u, value % 4);
        EXPECT_LT(value, 0x10000u);
    }
    for (HANDLE h : handles) {
        EXPECT_TRUE(CloseHandle(h));
    }
    // The process pseudo handle closes as a no-op, as on Windows.
    EXPECT_TRUE(CloseHandle(INVALID_HANDLE_VALUE));
}

struct Victim {
    HANDLE mutex;
    HANDLE started;
    HANDLE never;
    std::atomic<bool>* unwound;
    std::atomic<bool>* ranOn;
    std::atomic<bool>* spin;
};

struct SetOnUnwind {
    std::atomic<bool>* flag;
    ~SetOnUnwind() { *flag = true; }
};

// Owns the mutex, then blocks where a terminated thread can only leave through the layer.
DWORD WINAPI blockedVictim(LPVOID parameter) {
    Victim* v = static_cast<Victim*>(parameter);
    SetOnUnwind guard{v->unwound};
    WaitForSingleObject(v->mutex, INFINITE);
    SetEvent(v->started);
    WaitForSingleObject(v->never, INFINITE);
    *v->ranOn = true;
    return 0;
}

// Owns the mutex and then runs outside the layer until told to stop; its next call into the layer ends it.
DWORD WINAPI busyVictim(LPVOID parameter) {
    Victim* v = static_cast<Victim*>(parameter);
    SetOnUnwind guard{v->unwound};
    WaitForSingleObject(v->mutex, INFINITE);
    SetEvent(v->started);
    while (v->spin->load()) {
    }
    Sleep(1);
    *v->ranOn = true;
    return 0;
}

bool eventually(const std::atomic<bool>& flag) {
    for (int i = 0; i < 2000 && !flag.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return flag.load();
}

TEST(TerminateThread, ObservableEffectsAreImmediateAndThePthreadStopsInTheLayer) {
    for (LPTHREAD_START_ROUTINE routine : {blockedVictim, busyVictim}) {
        SCOPED_TRACE(routine == blockedVictim ? "blocked" : "busy");
        std::atomic<bool> unwound{false};
        std::atomic<bool> ranOn{false};
        std::atomic<bool> spin{true};
        Victim v{CreateMutexA(nullptr, FALSE, nullptr),
                 CreateEventA(nullptr, TRUE, FALSE, nullptr),
                 CreateEventA(nullptr, TRUE, FALSE, nullptr),
                 &unwound,
                 &ranOn,
                 &spin};
        HANDLE thread = CreateThread(nullptr, 0, routine, &v, 0, nullptr);
        ASSERT_NE(nullptr, thread);
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(v.started, 20000));

        ASSERT_TRUE(TerminateThread(thread, 99));
        // Without waiting for the pthread: the handle, the exit code and the mutex already tell the end.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 0));
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(99u, code);
        EXPECT_EQ(WAIT_ABANDONED_0, WaitForSingleObject(v.mutex, 0));

        spin = false;
        EXPECT_TRUE(eventually(unwound));
        EXPECT_FALSE(ranOn.load());
        // Terminating again changes nothing.
        EXPECT_TRUE(TerminateThread(thread, 5));
        EXPECT_TRUE(GetExitCodeThread(thread, &code));
        EXPECT_EQ(99u, code);

        EXPECT_TRUE(ReleaseMutex(v.mutex));
        CloseHandle(thread);
        CloseHandle(v.mutex);
        CloseHandle(v.started);
        CloseHandle(v.never);
    }
}

TEST(Mutexes, ThreadsTheLayerDidNotCreateAbandonToo) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    std::thread owner([mutex] { EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(mutex, 0)); });
    owner.join();
    EXPECT_EQ(WAIT_ABANDONED_0, WaitForSingleObject(mutex, 0));
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST(Registry, ResetLeavesOnlyTheBaseKeysAndDeletesOpenKeys) {
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ResetMe", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &key, nullptr));
    DWORD word = 1;
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExA(HKEY_LOCAL_MACHINE, "RootValue", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4));
    vlw32ResetRegistry();
    EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(key, "V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4));
    DWORD subKeys = 99;
    DWORD values = 99;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(HKEY_LOCAL_MACHINE, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr,
                                              &values, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(5u, subKeys) << "HARDWARE, SAM, SECURITY, SOFTWARE, SYSTEM";
    EXPECT_EQ(0u, values);
    HKEY base;
    for (const char* path : {"SYSTEM", "SOFTWARE", "HARDWARE\\DEVICEMAP", "HARDWARE\\DESCRIPTION"}) {
        EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &base)) << path;
        RegCloseKey(base);
    }
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\ResetMe", 0, KEY_READ, &base));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

TEST(Registry, TheArmedCallFailsWithTheChosenErrorAndOnlyThatOne) {
    vlw32ResetRegistry();
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\FaultPoint", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD one = 1;
    BYTE data[4] = {};
    DWORD size = sizeof data;
    char name[32];
    DWORD nameLength = sizeof name;
    HKEY opened = nullptr;
    // Each kind of call, in turn the armed one: it fails with the error, touches nothing, and the next succeeds.
    struct Call {
        const char* name;
        std::function<LSTATUS()> run;
    };
    auto createChild = [&] {
        HKEY k = nullptr;
        LSTATUS r =
            RegCreateKeyExA(key, "Child", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr);
        if (r == ERROR_SUCCESS) RegCloseKey(k);
        return r;
    };
    auto setValue = [&] { return RegSetValueExA(key, "V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4); };
    const Call calls[] = {
        {"create", createChild},
        {"open",
         [&] {
             LSTATUS r = RegOpenKeyA(key, "Child", &opened);
             if (r == ERROR_SUCCESS) RegCloseKey(opened);
             return r;
         }},
        {"open ex",
         [&] {
             LSTATUS r = RegOpenKeyExA(key, "Child", 0, KEY_READ, &opened);
             if (r == ERROR_SUCCESS) RegCloseKey(opened);
             return r;
         }},
        {"set", setValue},
        {"query",
         [&] {
             size = sizeof data;
             return RegQueryValueExA(key, "V", nullptr, nullptr, data, &size);
         }},
        {"query info",
         [&] {
             return RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
         }},
        {"enum key",
         [&] {
             nameLength = sizeof name;
             return RegEnumKeyExA(key, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
         }},
        {"enum value",
         [&] {
             nameLength = sizeof name;
             return RegEnumValueA(key, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
         }},
        // The deletions put back what they removed, so that the next round finds it again.
        {"delete value",
         [&] {
             LSTATUS r = RegDeleteValueA(key, "V");
             setValue();
             return r;
         }},
        {"delete key",
         [&] {
             LSTATUS r = RegDeleteKeyA(key, "Child");
             createChild();
             return r;
         }},
    };
    for (const Call& c : calls) ASSERT_EQ(c.run(), ERROR_SUCCESS) << c.name;
    for (const Call& c : calls) {
        unsigned long before = vlw32RegistryCallCount();
        vlw32FailRegistryCall(1, ERROR_ACCESS_DENIED);
        EXPECT_EQ(c.run(), ERROR_ACCESS_DENIED) << c.name;
        EXPECT_EQ(c.run(), ERROR_SUCCESS) << c.name << ": only the armed call fails";
        EXPECT_GE(vlw32RegistryCallCount() - before, 2u) << c.name;
    }
    // Counting from the arming: the third call fails, and closing a key is no registry call of the count.
    vlw32FailRegistryCall(3, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(RegOpenKeyA(key, "Child", &opened), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(opened), ERROR_SUCCESS);
    size = sizeof data;
    EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, nullptr, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(key, "V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_NOT_ENOUGH_MEMORY);
    vlw32FailRegistryCall(5, ERROR_ACCESS_DENIED);
    vlw32FailRegistryCall(0, ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExA(key, "V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4), ERROR_SUCCESS)
        << "disarmed";
    RegCloseKey(key);
    vlw32ResetRegistry();
}

TEST(Registry, OtherPredefinedRootsAreNotThere) {
    const HKEY currentUser = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001u));
    HKEY out;
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExA(currentUser, "Software", 0, KEY_READ, &out));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegOpenKeyExA(reinterpret_cast<HKEY>(0x7777), "Software", 0, KEY_READ, &out));
}

TEST(Strings, LstrcmpiIgnoresAsciiCaseAndTreatsNullAsEmpty) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"Velmar", "VELMAR", 0}, {"abc", "abd", -1},    {"b", "A", 1},    {"abc", "ab", 1},
        {"ab", "ABC", -1},       {nullptr, nullptr, 0}, {nullptr, "", 0}, {nullptr, "a", -1},
        {"a", nullptr, 1},       {"_", "a", -1},        {"Z", "a", 1},    {"1", "A", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, lstrcmpiA(c.a, c.b)) << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)");
    }
}

TEST(Clock, TickCountAdvancesAcrossASleep) {
    DWORD before = GetTickCount();
    Sleep(20);
    EXPECT_GE(static_cast<DWORD>(GetTickCount() - before), 15u);
}

// The account the process runs as: who owns what it creates, who may open it, and which owners it may name.
struct AccountCase {
    const char* account;
    BOOL administrator;
    const char* defaultOwner;  // of an object made without a descriptor; "" for none
    bool mayNameAdministrators;
};

std::string ownerText(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS)
        return "error";
    std::string text;
    if (owner != nullptr) {
        LPSTR s = nullptr;
        ConvertSidToStringSidA(owner, &s);
        text = s;
        LocalFree(s);
    }
    LocalFree(sd);
    return text;
}

TEST(Accounts, OwnersAndDefaultDaclsFollowTheAccount) {
    const char* user = "S-1-5-21-1-2-3-1001";
    const char* otherUser = "S-1-5-21-1-2-3-1002";
    const AccountCase cases[] = {
        {"S-1-5-18", FALSE, "S-1-5-18", true},           // SYSTEM is in the Administrators group whatever is said
        {"S-1-5-21-1-2-3-500", TRUE, "S-1-5-32-544", true},  // an elevated administrator
        {user, FALSE, user, false},
        {nullptr, FALSE, "", false},  // Wine's way: no owner
    };
    for (const AccountCase& c : cases) {
        SCOPED_TRACE(c.account ? c.account : "(none)");
        vlw32SetAccount(c.account, c.administrator);
        HANDLE event = CreateEventA(nullptr, FALSE, FALSE, "VlmideLayer.Accounts");
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(ownerText(event), c.defaultOwner);
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("O:BAD:(A;;GA;;;BA)", SDDL_REVISION_1, &sd,
                                                                         nullptr));
        SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
        HANDLE owned = CreateMutexA(&attributes, FALSE, "VlmideLayer.AccountsOwned");
        EXPECT_EQ(owned != nullptr, c.mayNameAdministrators);
        if (owned == nullptr) {
            EXPECT_LAST_ERROR(ERROR_INVALID_OWNER);
        }
        if (owned != nullptr) CloseHandle(owned);
        LocalFree(sd);
        // The default DACL lets SYSTEM in, and no other user.
        vlw32SetAccount("S-1-5-18", TRUE);
        HANDLE bySystem = OpenEventA(EVENT_MODIFY_STATE, FALSE, "VlmideLayer.Accounts");
        EXPECT_NE(bySystem, nullptr);
        if (bySystem) CloseHandle(bySystem);
        vlw32SetAccount(otherUser, FALSE);
        HANDLE byOther = OpenEventA(SYNCHRONIZE, FALSE, "VlmideLayer.Accounts");
        EXPECT_EQ(byOther != nullptr, c.account == nullptr) << "only an object without a DACL lets anyone in";
        if (byOther) CloseHandle(byOther);
        vlw32SetAccount("S-1-5-18", TRUE);
        CloseHandle(event);
    }
}

TEST(Accounts, GrantsAreMappedForEachType) {
    vlw32SetAccount("S-1-5-21-1-2-3-1001", FALSE);
    PSECURITY_DESCRIPTOR sd = nullptr;
    // Everyone may wait (execute) and read; nobody may change the state.
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("O:S-1-5-21-1-2-3-1001D:P(A;;GRGX;;;WD)",
                                                                     SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
    HANDLE event = CreateEventA(&attributes, FALSE, FALSE, "VlmideLayer.Grants");
    ASSERT_NE(event, nullptr);
    LocalFree(sd);
    vlw32SetAccount("S-1-5-21-1-2-3-1002", FALSE);
    HANDLE wait = OpenEventA(SYNCHRONIZE | READ_CONTROL | EVENT_QUERY_STATE, FALSE, "VlmideLayer.Grants");
    EXPECT_NE(wait, nullptr);
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "VlmideLayer.Grants"), nullptr);
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "VlmideLayer.Missing"), nullptr);
    EXPECT_LAST_ERROR(ERROR_FILE_NOT_FOUND);
    vlw32SetAccount("S-1-5-18", TRUE);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, "VlmideLayer.Grants"), nullptr) << "SYSTEM is not in this DACL";
    EXPECT_LAST_ERROR(ERROR_ACCESS_DENIED);
    if (wait) CloseHandle(wait);
    CloseHandle(event);
}

TEST(Accounts, DescriptorsNotMadeByTheLayerAreRefused) {
    int notADescriptor = 0;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &notADescriptor, FALSE};
    EXPECT_EQ(CreateMutexA(&attributes, FALSE, "VlmideLayer.Foreign"), nullptr);
    EXPECT_LAST_ERROR(ERROR_INVALID_SECURITY_DESCR);
    EXPECT_EQ(LocalFree(&notADescriptor), &notADescriptor);
}

}  // namespace
