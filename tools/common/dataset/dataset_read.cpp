#include "dataset/dataset_read.h"

#include "dataset/publication_time.h"
#include "dataset/record_layouts.h"
#include "platform/windows_words.h"

namespace {

// MUTEX_MODIFY_STATE, needed to release what was waited for.
constexpr DWORD kMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;
// READ_CONTROL, so that the event's owner can be read.
constexpr DWORD kEventAccess = SYNCHRONIZE | READ_CONTROL;

// Opens a named object by its global name, then its bare one; never creates it. *error: 0 when opened, else
// ERROR_ACCESS_DENIED when either name exists but may not be opened, else the last error of the bare name.
HANDLE openByName(bool mutex, const char* global, const char* bare, const char** name, DWORD* error) {
    DWORD denied = 0;
    for (const char* n : {global, bare}) {
        HANDLE h = mutex ? OpenMutexA(kMutexAccess, FALSE, n) : OpenEventA(kEventAccess, FALSE, n);
        if (h != nullptr) {
            *name = n;
            *error = 0;
            return h;
        }
        *error = GetLastError();
        if (*error == ERROR_ACCESS_DENIED) denied = *error;
    }
    if (denied != 0) *error = denied;
    *name = bare;
    return nullptr;
}

HANDLE openDataSetMutex(MutexReport* report) {
    const char* name = nullptr;
    DWORD error = 0;
    HANDLE mutex = openByName(true, kGlobalDataSetMutexName, kBareDataSetMutexName, &name, &error);
    report->name = name;
    if (mutex != nullptr) {
        report->how = name == kGlobalDataSetMutexName ? "opened the global mutex" : "opened the existing mutex";
        return mutex;
    }
    if (error == ERROR_FILE_NOT_FOUND) {
        report->missing = true;
        report->how = "found no mutex, so no worker is running";
        return nullptr;
    }
    report->openError = error;
    report->how = error == ERROR_ACCESS_DENIED
                      ? "may not open the mutex (the reader must run as SYSTEM or an administrator)"
                      : "could not open the mutex";
    return nullptr;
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
    read.status = readWorkerStatus();
    read.status.readTime = read.readTime;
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
    read.status = readWorkerStatus();
    read.status.readTime = read.readTime;
    return read;
}

EventOwner objectOwner(HANDLE object, std::string* sid) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return EventOwner::Unreadable;
    EventOwner who = EventOwner::NoneReported;
    if (owner != nullptr) {
        if (IsWellKnownSid(owner, WinLocalSystemSid)) who = EventOwner::System;
        else if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) who = EventOwner::Administrators;
        else {
            who = EventOwner::Other;
            LPSTR text = nullptr;
            if (ConvertSidToStringSidA(owner, &text)) {
                *sid = text;
                LocalFree(text);
            }
        }
    }
    LocalFree(descriptor);
    return who;
}

SubServiceProbe probeSubService(const MutexReport* mutex) {
    SubServiceProbe probe;
    const char* name = nullptr;
    DWORD error = 0;
    HANDLE event = openByName(false, kGlobalCollectEventName, kBareCollectEventName, &name, &error);
    bool exists = event != nullptr || error == ERROR_ACCESS_DENIED;
    // The event's owner is told whether or not a worker runs: one that exists without the mutex is another
    // process's.
    if (mutex != nullptr && mutex->missing) {
        probe.why = "no " + mutex->name + " exists";
    } else if (!exists) {
        probe.why = std::string(kBareCollectEventName) + " does not exist";
    } else {
        probe.running = true;
        probe.why = std::string(name) + " exists";
    }
    if (!exists) return probe;
    if (event == nullptr) {
        probe.owner = EventOwner::Unreadable;
        probe.ownerText =
            "the reader may not open its collect event (it must run as SYSTEM or an administrator), so its owner is "
            "unknown";
        return probe;
    }
    probe.owner = objectOwner(event, &probe.ownerSid);
    CloseHandle(event);
    switch (probe.owner) {
        case EventOwner::System: probe.ownerText = "its collect event is owned by SYSTEM"; break;
        case EventOwner::Administrators:
            probe.ownerText = "its collect event is owned by the Administrators group";
            break;
        case EventOwner::Other:
            probe.ownerText = "its collect event is owned by another account (" + probe.ownerSid +
                              "): it may have been taken over, and the data set may not be the worker's";
            break;
        case EventOwner::NoneReported: probe.ownerText = "the system names no owner of its collect event"; break;
        case EventOwner::Unreadable: probe.ownerText = "the owner of its collect event could not be read"; break;
        case EventOwner::NotRead: break;
    }
    return probe;
}

std::string describeMutex(const MutexReport& r) {
    if (r.missing) return r.how + ": nothing publishes, so the data set was read without it";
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
