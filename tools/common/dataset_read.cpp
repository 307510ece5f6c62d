#include "dataset_read.h"

#include "dataset/publication_time.h"

#include "record_layouts.h"
#include "windows_words.h"

namespace {

// MUTEX_MODIFY_STATE, needed to release what was waited for.
constexpr DWORD kMutexAccess = SYNCHRONIZE | 0x0001u;

HANDLE openDataSetMutex(MutexReport* report) {
    HANDLE mutex = OpenMutexA(kMutexAccess, FALSE, kGlobalDataSetMutexName);
    if (mutex != nullptr) {
        report->name = kGlobalDataSetMutexName;
        report->how = "opened the global mutex";
        return mutex;
    }
    mutex = CreateMutexA(nullptr, FALSE, kBareDataSetMutexName);
    if (mutex == nullptr) {
        report->openError = GetLastError();
        report->name = kBareDataSetMutexName;
        report->how = "could not create or open the mutex";
        return nullptr;
    }
    report->name = kBareDataSetMutexName;
    report->created = GetLastError() != ERROR_ALREADY_EXISTS;
    report->how = report->created ? "created the mutex, so no worker was running" : "opened the existing mutex";
    return mutex;
}

// Hot-plug reconciliation resets AtaDisk without the mutex; these are opened by name, not only enumerated.
const std::vector<std::string> kDataSetSubkeys = {"AtaDisk", "AtapiDevice", "Controller", "Device", "LogicalDrive"};

}  // namespace

DataSetRead readDataSetUnderMutex(unsigned waitMs, bool probeVolatility) {
    DataSetRead read;
    read.mutex.waitMs = waitMs;
    HANDLE mutex = openDataSetMutex(&read.mutex);
    if (mutex != nullptr) {
        read.mutex.wait = WaitForSingleObject(mutex, waitMs);
        read.mutex.taken = read.mutex.wait == WAIT_OBJECT_0 || read.mutex.wait == WAIT_ABANDONED_0;
        read.mutex.abandoned = read.mutex.wait == WAIT_ABANDONED_0;
    }
    read.readTime = fileTimeNow();
    read.result =
        readRegistryTree(HKEY_LOCAL_MACHINE, kPublishedRootPath, &read.keys, probeVolatility, kDataSetSubkeys);
    if (mutex != nullptr) {
        if (read.mutex.taken) ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    return read;
}

DataSetRead readDataSetUnguarded(bool probeVolatility) {
    DataSetRead read;
    read.usedMutex = false;
    read.readTime = fileTimeNow();
    read.result =
        readRegistryTree(HKEY_LOCAL_MACHINE, kPublishedRootPath, &read.keys, probeVolatility, kDataSetSubkeys);
    return read;
}

SubServiceProbe probeSubService(const MutexReport* mutex) {
    SubServiceProbe probe;
    if (mutex != nullptr && mutex->created) {
        probe.why = std::string("the reader created ") + mutex->name;
        return probe;
    }
    for (const char* name : {kGlobalCollectEventName, kBareCollectEventName}) {
        HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
        if (event != nullptr) {
            CloseHandle(event);
            probe.running = true;
            probe.why = std::string(name) + " exists";
            return probe;
        }
    }
    probe.why = std::string(kBareCollectEventName) + " does not exist";
    return probe;
}

std::string describeMutex(const MutexReport& r) {
    if (r.openError != 0)
        return "read without the mutex: " + r.how + " " + r.name + " (error " + windowsErrorText(r.openError) + ")";
    if (!r.taken) {
        std::string why = r.wait == WAIT_TIMEOUT ? "it was held for more than " + std::to_string(r.waitMs) + " ms"
                                                 : "the wait answered " + waitResultText(r.wait);
        return "read without the mutex: " + r.how + " " + r.name + " but could not take it, " + why +
               "; the values may be half-written";
    }
    std::string text = "took " + r.name + " (" + r.how + ")";
    if (r.abandoned) text += "; its previous owner had ended while holding it";
    return text;
}
