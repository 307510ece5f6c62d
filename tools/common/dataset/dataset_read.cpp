#include "dataset/dataset_read.h"

#include "dataset/publication_time.h"
#include "dataset/record_layouts.h"
#include "platform/windows_words.h"

namespace {

// MUTEX_MODIFY_STATE, needed to release what was waited for; READ_CONTROL, so that its owner and DACL can be read.
constexpr DWORD kMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE | READ_CONTROL;
// READ_CONTROL, so that the event's owner and DACL can be read.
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
        report->security = judgeObject(mutex, "data-set mutex");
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

ObjectJudgement judgeObject(HANDLE object, const char* what) {
    ObjectJudgement j;
    ObjectSecurity security;
    const std::string its = std::string("its ") + what;
    if (readObjectSecurity(object, &security) != ERROR_SUCCESS) {
        j.owner = EventOwner::Unreadable;
        j.text = "the owner of " + its + " could not be read";
        return j;
    }
    switch (security.owner) {
        case ObjectOwner::System: j.owner = EventOwner::System; j.text = its + " is owned by SYSTEM"; break;
        case ObjectOwner::Administrators:
            j.owner = EventOwner::Administrators;
            j.text = its + " is owned by the Administrators group";
            break;
        case ObjectOwner::Other:
            j.owner = EventOwner::Other;
            j.ownerSid = security.ownerSid;
            j.text = its + " is owned by another account (" + j.ownerSid + ")";
            break;
        case ObjectOwner::NoneReported:
            j.owner = EventOwner::NoneReported;
            j.text = "the system names no owner of " + its;
            break;
        case ObjectOwner::Unreadable:
            j.owner = EventOwner::Unreadable;
            j.text = "the owner of " + its + " could not be read";
            break;
    }
    j.grants = security.grants;
    j.granteeSid = security.granteeSid;
    if (j.grants == ObjectGrants::Others)
        j.text += j.granteeSid.empty() ? ", and its DACL holds an entry that may let others in"
                                       : ", and its DACL lets another account in (" + j.granteeSid + ")";
    else if (j.grants == ObjectGrants::Everyone && j.owner != EventOwner::NoneReported)
        j.text += ", and it has no DACL, so everyone may use it";
    else if (j.grants == ObjectGrants::Unreadable)
        j.text += "; its DACL could not be read";
    if (j.takenOver()) j.text += ": it may have been taken over, and the data set may not be the worker's";
    return j;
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
        probe.event.owner = EventOwner::Unreadable;
        probe.event.text =
            "the reader may not open its collect event (it must run as SYSTEM or an administrator), so its owner is "
            "unknown";
        return probe;
    }
    probe.event = judgeObject(event, "collect event");
    CloseHandle(event);
    return probe;
}

std::string describeMutex(const MutexReport& r) {
    if (r.missing) return r.how + ": nothing publishes, so the data set was read without it";
    if (r.openError != 0)
        return "read without the mutex: " + r.how + " " + r.name + " (error " + windowsErrorText(r.openError) + ")";
    std::string text;
    if (!r.taken) {
        std::string why = r.wait == WAIT_TIMEOUT ? "it was held for more than " + std::to_string(r.waitMs) + " ms"
                                                 : "the wait answered " + waitResultText(r.wait);
        text = "read without the mutex: " + r.how + " " + r.name + " but could not take it, " + why +
               "; the values may be half-written";
    } else {
        text = "took " + r.name + " (" + r.how + ")";
        if (r.abandoned) text += "; its previous owner had ended while holding it";
    }
    // The worker's own mutex says nothing more; one that may be another's is said, as the event's is.
    if (r.security.takenOver()) text += "; " + r.security.text;
    return text;
}
