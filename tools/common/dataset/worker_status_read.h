// The worker's status record (src/dataset/worker_status.h) as the tools read it: from the registry beside the data
// set, or from a saved document's "workerStatus" member, and decoded by the sub-service's own layout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vlwin32.h"

constexpr char kWorkerStatusRegistryPath[] = "SYSTEM\\VelmarStorage\\IdeStatus";

// The value as it was found.
struct WorkerStatusCopy {
    bool present = false;  // the key held the value
    LONG result = 0;       // opening the key or reading the value: 0, or the registry error
    DWORD type = 0;
    std::vector<BYTE> data;
    uint64_t readTime = 0;  // when it was read (FILETIME ticks); 0 not known
};

enum class WorkerState { Unknown, NotPolling, Polling, Stopped };

struct WorkerStatus {
    bool present = false;
    std::string problem;  // why the value is not decoded (wrong type, size or revision); empty when it is
    unsigned revision = 0;
    WorkerState state = WorkerState::Unknown;
    unsigned stateCode = 0;
    uint32_t pollIntervalMs = 0;
    uint32_t refreshCount = 0;
    uint32_t lastRefreshResult = 0;
    uint64_t lastRefreshTime = 0;
    uint64_t stateSince = 0;
    uint64_t writtenAt = 0;

    bool decoded() const { return present && problem.empty(); }
};

// Reads the value under HKLM (KEY_READ only); a missing key or value is "not present", not a failure.
WorkerStatusCopy readWorkerStatus();
WorkerStatus decodeWorkerStatus(const WorkerStatusCopy& copy);
// "polling", "not polling", "stopped", "unknown"
const char* workerStateName(WorkerState state);
// "1 h", "5 min", "90 s", "250 ms"
std::string intervalWords(uint64_t ms);
