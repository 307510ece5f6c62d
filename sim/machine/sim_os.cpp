#include "machine/sim_os.h"

#include "machine/fault_record.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <time.h>

namespace {

const char kScsiMapPath[] = "Hardware\\DeviceMap\\Scsi";
const char kPortKeyPrefix[] = "Scsi Port ";

// Machine handles live in a range that neither the Linux layer (small multiples of 4 from 4) nor Wine (table
// indexes times 4, far below this) hands out, so a handle's value alone says whose it is. The values fit in 31
// bits, as Windows keeps handles that a 32-bit process could share.
const uintptr_t kHandleBase = 0x5EB00000u;
const uintptr_t kHandleSlots = 0x40000u;

struct OpenDevice {
    std::shared_ptr<SimDevice> device;
    // The machine that opened the handle, for counting; null once it is uninstalled.
    SimMachine* machine;
    std::string path;  // upper-case
};

std::mutex gLock;
SimMachine* gMachine = nullptr;
std::map<uintptr_t, OpenDevice> gDeviceHandles;
uintptr_t gNextDeviceSlot = 0;
// Counting takes a machine's countsLock without gLock held, so that a test may hold countsLock while it asks
// for open handles or uninstalls the machine. Counters in flight keep the installed machine alive: uninstalling
// waits for them, and a test may destroy its machine once simUninstallMachine has returned.
unsigned gCountersInFlight = 0;
std::condition_variable gCountersDone;
std::atomic<const Vlw32OsCalls*> gNextOsCalls{nullptr};

#if defined(_WIN32)
// Without a host that looked them up, the process's own imports are the real calls.
const Vlw32OsCalls kSystemCalls = {::CreateFileA, ::DeviceIoControl, ::CloseHandle, ::NtDeviceIoControlFile,
                                   ::GetVersion};
#endif

// CPU time the calling thread has spent inside the device models' answers, for the benchmarks that measure a
// caller against the requests it has to make. Off unless asked for: reading a thread's CPU time is itself a
// system call (under Wine a round trip to wineserver), which would weigh on every request.
thread_local uint64_t tDeviceCpuNs = 0;
std::atomic<bool> gMeasureDeviceCpu{false};

struct DeviceCpuTimer {
    const bool on = gMeasureDeviceCpu.load(std::memory_order_relaxed);
    const uint64_t start = on ? simThreadCpuNanoseconds() : 0;
    ~DeviceCpuTimer() {
        if (on) tDeviceCpuNs += simThreadCpuNanoseconds() - start;
    }
};

const Vlw32OsCalls* next() {
    const Vlw32OsCalls* calls = gNextOsCalls.load();
    if (calls) return calls;
#if defined(_WIN32)
    return &kSystemCalls;
#else
    return vlw32BaseOsCalls();
#endif
}

bool isMachineHandle(HANDLE handle) {
    auto value = reinterpret_cast<uintptr_t>(handle);
    return value >= kHandleBase && value < kHandleBase + kHandleSlots * 4 && value % 4 == 0;
}

bool findOpen(HANDLE handle, OpenDevice* open) {
    std::lock_guard<std::mutex> guard(gLock);
    auto found = gDeviceHandles.find(reinterpret_cast<uintptr_t>(handle));
    if (found == gDeviceHandles.end()) return false;
    *open = found->second;
    return true;
}

// Runs count(machine) under the machine's countsLock if the machine is still the installed one.
template <typename Count>
void countOnMachine(SimMachine* machine, Count count) {
    if (!machine) return;
    {
        std::lock_guard<std::mutex> guard(gLock);
        if (machine != gMachine) return;
        ++gCountersInFlight;
    }
    {
        std::lock_guard<std::mutex> counts(machine->countsLock);
        count(*machine);
    }
    std::lock_guard<std::mutex> guard(gLock);
    if (--gCountersInFlight == 0) gCountersDone.notify_all();
}

void countRequest(SimMachine* machine, const std::string& path, DWORD code) {
    countOnMachine(machine, [&](SimMachine& m) {
        m.requests[code]++;
        m.deviceRequests[path][code]++;
    });
}

// Runs the machine's fault record on a request, if the machine is still the installed one; held in flight like a
// counter, so that uninstalling waits for a fault's delay to end.
bool faultOnMachine(SimMachine* machine, SimFaultRequest& request, const void* in, DWORD inLength, void* out,
                    DWORD outLength, DWORD* returned, uint32_t* result) {
    if (!machine) return false;
    {
        std::lock_guard<std::mutex> guard(gLock);
        if (machine != gMachine) return false;
        ++gCountersInFlight;
    }
    bool decided = simApplyMachineFault(*machine, request, in, inLength, out, outLength, returned, result);
    std::lock_guard<std::mutex> guard(gLock);
    if (--gCountersInFlight == 0) gCountersDone.notify_all();
    return decided;
}

bool isMachineDevicePath(LPCSTR path) { return path && std::strncmp(path, "\\\\.\\", 4) == 0; }

HANDLE WINAPI SimCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                             DWORD disposition, DWORD flags, HANDLE templateFile) {
    SimMachine* machine;
    {
        std::lock_guard<std::mutex> guard(gLock);
        machine = gMachine;
    }
    if (!machine || !isMachineDevicePath(path))
        return next()->createFileA(path, access, share, attributes, disposition, flags, templateFile);

    std::string key = simUpperPath(path);
    // Every attempt counts, found or not: tests look for the paths the system probed.
    countOnMachine(machine, [&](SimMachine& m) { m.opens[key]++; });
    std::shared_ptr<SimDevice> device = simFindDevice(*machine, key);
    if (!device) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The model runs without the lock held: it may stall, or change the machine.
    DWORD error;
    {
        DeviceCpuTimer timer;
        error = device->open();
    }
    if (error != 0) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> guard(gLock);
    if (gDeviceHandles.size() >= kHandleSlots) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    uintptr_t value;
    do {
        value = kHandleBase + 4 * gNextDeviceSlot;
        gNextDeviceSlot = (gNextDeviceSlot + 1) % kHandleSlots;
    } while (gDeviceHandles.count(value));
    gDeviceHandles[value] = OpenDevice{device, machine, key};
    return reinterpret_cast<HANDLE>(value);
}

BOOL WINAPI SimDeviceIoControl(HANDLE handle, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                               LPDWORD returned, LPOVERLAPPED overlapped) {
    OpenDevice open;
    if (!isMachineHandle(handle) || !findOpen(handle, &open))
        return next()->deviceIoControl(handle, code, in, inLength, out, outLength, returned, overlapped);
    countRequest(open.machine, open.path, code);
    DWORD bytes = 0;
    DWORD error;
    SimFaultRequest request;
    request.device = open.path;
    request.code = code;
    uint32_t faulted = 0;
    if (faultOnMachine(open.machine, request, in, inLength, out, outLength, &bytes, &faulted)) {
        error = faulted;
    } else {
        DeviceCpuTimer timer;
        SimAnsweringMachine answering(open.machine);
        error = open.device->deviceIoControl(code, in, inLength, out, outLength, &bytes);
    }
    if (returned) *returned = bytes;
    if (error != 0) {
        SetLastError(error);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI SimCloseHandle(HANDLE handle) {
    if (isMachineHandle(handle)) {
        OpenDevice open;
        bool found = false;
        {
            std::lock_guard<std::mutex> guard(gLock);
            auto at = gDeviceHandles.find(reinterpret_cast<uintptr_t>(handle));
            if (at != gDeviceHandles.end()) {
                open = at->second;
                gDeviceHandles.erase(at);
                found = true;
            }
        }
        if (found) {
            countOnMachine(open.machine, [&](SimMachine& m) { m.closes[open.path]++; });
            // The model runs without the lock held, as for its other calls.
            DeviceCpuTimer timer;
            open.device->close();
            return TRUE;
        }
    }
    return next()->closeHandle(handle);
}

NTSTATUS NTAPI SimNtDeviceIoControlFile(HANDLE handle, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                                        PIO_STATUS_BLOCK status, ULONG code, PVOID in, ULONG inLength, PVOID out,
                                        ULONG outLength) {
    OpenDevice open;
    if (!isMachineHandle(handle) || !findOpen(handle, &open))
        return next()->ntDeviceIoControlFile(handle, event, apc, apcContext, status, code, in, inLength, out,
                                             outLength);
    countRequest(open.machine, open.path, code);
    ULONG_PTR information = 0;
    NTSTATUS result;
    SimFaultRequest request;
    request.device = open.path;
    request.code = code;
    request.nt = true;
    uint32_t faulted = 0;
    DWORD bytes = 0;
    if (faultOnMachine(open.machine, request, in, inLength, out, outLength, &bytes, &faulted)) {
        result = static_cast<NTSTATUS>(faulted);
        information = bytes;
    } else {
        DeviceCpuTimer timer;
        SimAnsweringMachine answering(open.machine);
        result = open.device->ntDeviceIoControl(code, in, inLength, out, outLength, &information);
    }
    // Every request completes before the call returns, so the status block is filled here, not by an APC.
    if (status) {
        status->Status = result;
        status->Information = information;
    }
    return result;
}

DWORD WINAPI SimGetVersion(void) {
    {
        std::lock_guard<std::mutex> guard(gLock);
        if (gMachine) return gMachine->version;
    }
    return next()->getVersion();
}

const Vlw32OsCalls kMachineCalls = {SimCreateFileA, SimDeviceIoControl, SimCloseHandle, SimNtDeviceIoControlFile,
                                    SimGetVersion};

bool isPortKeyName(const char* name) {
    size_t length = sizeof kPortKeyPrefix - 1;
    if (std::strlen(name) < length) return false;
    std::string head(name, length);
    return simUpperPath(head) == simUpperPath(kPortKeyPrefix);
}

// RegDeleteKeyA refuses a key with subkeys, so the tree goes leaf first.
LSTATUS deleteTree(HKEY parent, const char* name) {
    HKEY key;
    LSTATUS result = RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, &key);
    if (result != ERROR_SUCCESS) return result;
    for (;;) {
        char child[256];
        DWORD length = sizeof child;
        // Always index 0: each pass removes the child found there.
        result = RegEnumKeyExA(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result == ERROR_SUCCESS) result = deleteTree(key, child);
        if (result != ERROR_SUCCESS) {
            RegCloseKey(key);
            return result;
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyA(parent, name);
}

LSTATUS removeOldPorts(HKEY scsi) {
    DWORD index = 0;
    for (;;) {
        char name[256];
        DWORD length = sizeof name;
        LSTATUS result = RegEnumKeyExA(scsi, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (result == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
        if (result != ERROR_SUCCESS) return result;
        if (!isPortKeyName(name)) {
            index++;
            continue;
        }
        result = deleteTree(scsi, name);
        if (result != ERROR_SUCCESS) return result;
    }
}

LSTATUS writePort(HKEY scsi, const SimPortEntry& entry) {
    std::string name = kPortKeyPrefix + std::to_string(entry.port);
    HKEY key;
    // The hardware map is rebuilt at every boot: Windows keeps HKLM\Hardware volatile, and a non-volatile key
    // could not be created under it.
    LSTATUS result =
        RegCreateKeyExA(scsi, name.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) return result;
    for (const SimRegistryValue& value : entry.values) {
        result = RegSetValueExA(key, value.name.c_str(), 0, value.type, value.data.data(),
                                static_cast<DWORD>(value.data.size()));
        if (result != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    return result;
}

DWORD writeHardwareMap(const SimMachine& machine, HKEY root, const char* scsiPath) {
    HKEY scsi;
    LSTATUS result =
        RegCreateKeyExA(root, scsiPath, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &scsi, nullptr);
    if (result != ERROR_SUCCESS) return static_cast<DWORD>(result);
    result = removeOldPorts(scsi);
    for (const SimPortEntry& entry : machine.hardwareMap) {
        if (result != ERROR_SUCCESS) break;
        result = writePort(scsi, entry);
    }
    RegCloseKey(scsi);
    return static_cast<DWORD>(result);
}

}  // namespace

DWORD simInstallMachine(SimMachine* machine) {
    return simInstallMachineWithMapAt(machine, HKEY_LOCAL_MACHINE, kScsiMapPath);
}

DWORD simInstallMachineWithMapAt(SimMachine* machine, HKEY root, const char* scsiPath) {
    if (!machine) return ERROR_INVALID_PARAMETER;
    DWORD result = writeHardwareMap(*machine, root, scsiPath);
    if (result != 0) return result;
    {
        std::lock_guard<std::mutex> guard(gLock);
        gMachine = machine;
    }
#if !defined(_WIN32)
    simSetNextOsCalls(vlw32BaseOsCalls());
    vlw32SetOsProvider(simOsCalls());
#endif
    return 0;
}

void simUninstallMachine() {
#if !defined(_WIN32)
    vlw32SetOsProvider(nullptr);
#endif
    std::unique_lock<std::mutex> guard(gLock);
    // Handles still open keep reaching their devices; they are only no longer counted.
    for (auto& handle : gDeviceHandles)
        if (handle.second.machine == gMachine) handle.second.machine = nullptr;
    gMachine = nullptr;
    gCountersDone.wait(guard, [] { return gCountersInFlight == 0; });
}

SimMachine* simCurrentMachine() {
    std::lock_guard<std::mutex> guard(gLock);
    return gMachine;
}

unsigned simOpenHandles(const std::string& path) {
    std::string key = simUpperPath(path);
    std::lock_guard<std::mutex> guard(gLock);
    unsigned count = 0;
    for (const auto& handle : gDeviceHandles)
        if (key.empty() || handle.second.path == key) ++count;
    return count;
}

const Vlw32OsCalls* simOsCalls() { return &kMachineCalls; }

void simSetNextOsCalls(const Vlw32OsCalls* calls) { gNextOsCalls.store(calls); }

uint64_t simThreadCpuNanoseconds() {
#if defined(_WIN32)
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
    auto ticks = [](const FILETIME& t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
#else
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
#endif
}

uint64_t simThreadDeviceCpuNanoseconds() { return tDeviceCpuNs; }

void simMeasureDeviceCpu(bool on) { gMeasureDeviceCpu.store(on); }
