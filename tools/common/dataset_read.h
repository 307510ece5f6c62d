// Reading the published data set as the agent's readers do: under the data-set mutex, so that no refresh is
// half-written into what is read. On a live machine the agent's service made the mutex in the global namespace;
// it exists only while a worker runs, so a reader that finds no global one creates or opens the bare name.
#pragma once

#include <string>
#include <vector>

#include "registry_tree.h"
#include "vlwin32.h"

struct MutexReport {
    std::string name;        // the name of the mutex taken or tried; empty when none could be had
    std::string how;         // "opened the global mutex", "opened the existing mutex", "created the mutex"
    DWORD openError = 0;     // last error when no mutex could be had
    DWORD wait = 0;          // WaitForSingleObject's result
    bool taken = false;      // owned while the data set was read (also after an abandonment)
    bool abandoned = false;  // its previous owner ended while holding it
    bool created = false;    // the reader made it: no worker had it
    unsigned waitMs = 0;
};

struct DataSetRead {
    LONG result = 0;  // opening the published root
    std::vector<RegistryKeyCopy> keys;
    MutexReport mutex;
    bool usedMutex = true;
    uint64_t readTime = 0;  // when the keys were read, 100 ns ticks since 1601 (as a key's last write time)
};

constexpr char kGlobalDataSetMutexName[] = "Global\\VelmarTelvaneIDEDataSetMutex";
constexpr char kBareDataSetMutexName[] = "VelmarTelvaneIDEDataSetMutex";

constexpr char kGlobalCollectEventName[] = "Global\\VelmarTelvaneIDECollectSem";
constexpr char kBareCollectEventName[] = "VelmarTelvaneIDECollectSem";

// Whether a sub-service's worker runs: its collect event exists only while it does, and a reader that had to
// create the data-set mutex found none. The event is looked up as the mutex is, the global name first.
struct SubServiceProbe {
    bool running = false;
    std::string why;  // "VelmarTelvaneIDECollectSem exists", "... does not exist", "the reader created the mutex"
};
SubServiceProbe probeSubService(const MutexReport* mutex);

// Takes the mutex (waiting at most waitMs), reads every key under the published root, gives the mutex back.
// The data set is read also when the mutex could not be taken; the report says so.
DataSetRead readDataSetUnderMutex(unsigned waitMs, bool probeVolatility);
// Reads without any mutex: for a caller that itself keeps the publisher out.
DataSetRead readDataSetUnguarded(bool probeVolatility);
// "took VelmarTelvaneIDEDataSetMutex (opened the existing mutex)" or why not.
std::string describeMutex(const MutexReport& report);
