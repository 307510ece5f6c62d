// Reading the published data set as the agent's readers do: under the data-set mutex, so that no refresh is
// half-written into what is read. On a live machine the agent's service made the mutex in the global namespace;
// the reader looks it up there, then by its bare name, and only opens it: a mutex the reader made would be one
// another account's worker could never use, and no worker publishes without its mutex, so none means nothing to
// wait for. The worker's objects let only SYSTEM and the Administrators group in.
#pragma once

#include <string>
#include <vector>

#include "dataset/registry_tree.h"
#include "dataset/worker_status_read.h"
#include "entry/object_security.h"
#include "vlwin32.h"

// Who owns one of the worker's objects, by GetSecurityInfo.
enum class EventOwner {
    NotRead,         // the object was not found or could not be opened
    System,          // SYSTEM
    Administrators,  // the Administrators group
    Other,           // another account: the object may have been taken over
    NoneReported,    // the system names no owner (Wine, for an object made without a descriptor)
    Unreadable,      // opened, but its owner could not be read
};

// What the security of one of the worker's objects says, judged as the worker judges an object it finds under
// its name: SYSTEM or the Administrators group owns it, and its DACL lets no one else in.
struct ObjectJudgement {
    EventOwner owner = EventOwner::NotRead;
    std::string ownerSid;  // the owner's SID when it is another account
    ObjectGrants grants = ObjectGrants::Unreadable;
    std::string granteeSid;  // the first other SID its DACL grants something
    std::string text;        // "its collect event is owned by SYSTEM", "... lets another account in (S-1-1-0): ..."
    // Another account owns it or its DACL lets others in: whatever the data set holds, it may not be the worker's.
    // An object with neither an owner nor a DACL is Wine's for one made without a descriptor, which says nothing.
    bool takenOver() const {
        return owner == EventOwner::Other || grants == ObjectGrants::Others ||
               (grants == ObjectGrants::Everyone && owner != EventOwner::NoneReported);
    }
};
// Judges an object opened with READ_CONTROL; `what` names it in the text ("collect event", "data-set mutex").
ObjectJudgement judgeObject(HANDLE object, const char* what);

struct MutexReport {
    std::string name;        // the name of the mutex taken or tried; empty when none could be had
    std::string how;         // "opened the global mutex", "opened the existing mutex", "found no mutex", ...
    DWORD openError = 0;     // last error when the mutex exists but could not be opened (5: access denied)
    bool missing = false;    // no mutex under either name: no worker publishes
    DWORD wait = 0;          // WaitForSingleObject's result
    bool taken = false;      // owned while the data set was read (also after an abandonment)
    bool abandoned = false;  // its previous owner ended while holding it
    unsigned waitMs = 0;
    ObjectJudgement security;  // of the mutex opened; owner NotRead when none was
};

struct DataSetRead {
    LONG result = 0;  // opening the published root
    std::vector<RegistryKeyCopy> keys;
    MutexReport mutex;
    bool usedMutex = true;
    uint64_t readTime = 0;  // when the keys were read, 100 ns ticks since 1601 (as a key's last write time)
    WorkerStatusCopy status;  // the worker's status record, read in the same hold of the mutex
};

constexpr char kGlobalDataSetMutexName[] = "Global\\VelmarTelvaneIDEDataSetMutex";
constexpr char kBareDataSetMutexName[] = "VelmarTelvaneIDEDataSetMutex";

constexpr char kGlobalCollectEventName[] = "Global\\VelmarTelvaneIDECollectSem";
constexpr char kBareCollectEventName[] = "VelmarTelvaneIDECollectSem";

// Whether a sub-service's worker runs: its collect event exists only while it does, and no worker publishes
// without the data-set mutex. The event is looked up as the mutex is, the global name first, and opened only.
struct SubServiceProbe {
    bool running = false;
    std::string why;  // "VelmarTelvaneIDECollectSem exists", "... does not exist", "no ... mutex exists"
    ObjectJudgement event;  // of the collect event; owner NotRead when there is none
    bool takenOver() const { return event.takenOver(); }
};
SubServiceProbe probeSubService(const MutexReport* mutex);

// Takes the mutex (waiting at most waitMs), reads every key under the published root and the worker's status
// record, gives the mutex back.
// The data set is read also when the mutex could not be taken; the report says so.
DataSetRead readDataSetUnderMutex(unsigned waitMs, bool probeVolatility);
// Reads without any mutex: for a caller that itself keeps the publisher out.
DataSetRead readDataSetUnguarded(bool probeVolatility);
// "took VelmarTelvaneIDEDataSetMutex (opened the existing mutex)" or why not.
std::string describeMutex(const MutexReport& report);
