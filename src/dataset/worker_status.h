// The worker's own status record: one fixed binary value in a volatile key beside the data set, never inside it,
// so that the agent's readers of the data set meet nothing new. The data set's bytes cannot show whether a worker
// is alive (a steady machine's refresh rewrites the bytes it holds, which moves no key's time); this record is
// rewritten by every refresh, so its refresh time and count say when the worker last got round.
#pragma once

#include <cstddef>

#include "vlwin32.h"

// Relative to HKLM\SYSTEM: a sibling of the data set's root, outside every key of the key table.
constexpr char kWorkerStatusKeyPath[] = "VelmarStorage\\IdeStatus";
constexpr char kWorkerStatusValue[] = "WorkerStatus";
constexpr BYTE kWorkerStatusRevision = 1;

// workerState.
constexpr BYTE kWorkerNotPolling = 1;  // started, or told to stop polling: nothing is refreshed
constexpr BYTE kWorkerPolling = 2;     // refreshing once per interval
constexpr BYTE kWorkerStopped = 3;     // the worker has ended; the data set stays as it was last published

#pragma pack(push, 1)

// "WorkerStatus". Times are FILETIME ticks (100 ns since 1601, UTC); 0 is "none yet".
struct WorkerStatusPublished {
    BYTE revision;              // kWorkerStatusRevision
    BYTE workerState;           // kWorkerNotPolling, kWorkerPolling, kWorkerStopped
    BYTE reserved2[2];          // 0
    DWORD pollIntervalMs;       // "Timeout" as the worker read it
    DWORD refreshCount;         // refreshes since start-up, the start-up's own included
    DWORD lastRefreshResult;    // what the last refresh returned: 0 or a registry error
    uint64_t lastRefreshTime;   // when the last refresh ended
    uint64_t stateSince;        // when workerState was entered
    uint64_t writtenAt;         // when this record was written
};

#pragma pack(pop)

static_assert(sizeof(WorkerStatusPublished) == 40);
static_assert(offsetof(WorkerStatusPublished, workerState) == 1 && offsetof(WorkerStatusPublished, reserved2) == 2);
static_assert(offsetof(WorkerStatusPublished, pollIntervalMs) == 4 && offsetof(WorkerStatusPublished, refreshCount) == 8);
static_assert(offsetof(WorkerStatusPublished, lastRefreshResult) == 12);
static_assert(offsetof(WorkerStatusPublished, lastRefreshTime) == 16 && offsetof(WorkerStatusPublished, stateSince) == 24);
static_assert(offsetof(WorkerStatusPublished, writtenAt) == 32);

// The current time as the record holds it.
uint64_t workerStatusNow();
// Writes the record (stamping writtenAt) into its volatile key, created when missing. 0, or the registry error,
// reported as a publication's: 0x84350E01 for HKLM\SYSTEM, 0x84350E02 for the key, 0x84350E03 for the value.
DWORD publishWorkerStatus(WorkerStatusPublished* status);
