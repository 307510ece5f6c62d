#include "dataset/worker_status_read.h"

#include <cstring>

#include "dataset/worker_status.h"

WorkerStatusCopy readWorkerStatus() {
    WorkerStatusCopy copy;
    HKEY key = nullptr;
    copy.result = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWorkerStatusRegistryPath, 0, KEY_READ, &key);
    if (copy.result != ERROR_SUCCESS) {
        if (copy.result == ERROR_FILE_NOT_FOUND) copy.result = 0;
        return copy;
    }
    // Its size first, so that a value of another size is read whole and seen as what it is, within a bound.
    DWORD type = 0;
    DWORD size = 0;
    copy.result = RegQueryValueExA(key, kWorkerStatusValue, nullptr, &type, nullptr, &size);
    if (copy.result == ERROR_SUCCESS) {
        constexpr DWORD kLargest = 65536;
        copy.data.resize(size < kLargest ? size : kLargest);
        DWORD got = static_cast<DWORD>(copy.data.size());
        copy.result = RegQueryValueExA(key, kWorkerStatusValue, nullptr, &type, copy.data.data(), &got);
        if (copy.result == ERROR_MORE_DATA) copy.result = ERROR_SUCCESS;  // larger than the bound: kept cut
        else if (got < copy.data.size()) copy.data.resize(got);
    }
    RegCloseKey(key);
    if (copy.result == ERROR_FILE_NOT_FOUND) {
        copy.result = 0;
        copy.data.clear();
        return copy;
    }
    if (copy.result != ERROR_SUCCESS) {
        copy.data.clear();
        return copy;
    }
    copy.present = true;
    copy.type = type;
    return copy;
}

WorkerStatus decodeWorkerStatus(const WorkerStatusCopy& copy) {
    WorkerStatus s;
    s.present = copy.present;
    if (!copy.present) return s;
    if (copy.type != REG_BINARY) {
        s.problem = "WorkerStatus is of type " + std::to_string(copy.type) + ", not REG_BINARY";
        return s;
    }
    if (copy.data.size() != sizeof(WorkerStatusPublished)) {
        s.problem = "WorkerStatus holds " + std::to_string(copy.data.size()) + " bytes, not " +
                    std::to_string(sizeof(WorkerStatusPublished));
        return s;
    }
    WorkerStatusPublished p{};
    std::memcpy(&p, copy.data.data(), sizeof p);
    s.revision = p.revision;
    if (p.revision != kWorkerStatusRevision) {
        s.problem = "WorkerStatus is of revision " + std::to_string(p.revision) + ", not " +
                    std::to_string(kWorkerStatusRevision);
        return s;
    }
    s.stateCode = p.workerState;
    switch (p.workerState) {
        case kWorkerNotPolling: s.state = WorkerState::NotPolling; break;
        case kWorkerPolling: s.state = WorkerState::Polling; break;
        case kWorkerStopped: s.state = WorkerState::Stopped; break;
        default: s.problem = "WorkerStatus holds the worker state " + std::to_string(p.workerState); break;
    }
    s.pollIntervalMs = p.pollIntervalMs;
    s.refreshCount = p.refreshCount;
    s.lastRefreshResult = p.lastRefreshResult;
    s.lastRefreshTime = p.lastRefreshTime;
    s.stateSince = p.stateSince;
    s.writtenAt = p.writtenAt;
    return s;
}

const char* workerStateName(WorkerState state) {
    switch (state) {
        case WorkerState::NotPolling: return "not polling";
        case WorkerState::Polling: return "polling";
        case WorkerState::Stopped: return "stopped";
        case WorkerState::Unknown: break;
    }
    return "unknown";
}

std::string intervalWords(uint64_t ms) {
    if (ms != 0 && ms % 3600000 == 0) return std::to_string(ms / 3600000) + " h";
    if (ms != 0 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
    if (ms != 0 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}
