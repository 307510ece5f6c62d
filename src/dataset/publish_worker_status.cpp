#include "dataset/system_key.h"
#include "dataset/worker_status.h"
#include "platform/event_codes.h"
#include "platform/vlstrutl.h"

uint64_t workerStatusNow() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}

DWORD publishWorkerStatus(WorkerStatusPublished* status) {
    HKEY systemKey = nullptr;
    DWORD result = openSystemKey(&systemKey);
    if (result != 0) return result;
    // Created volatile on every write, so that the record outlives no restart and a key another process deleted
    // comes back with the next refresh.
    HKEY key = nullptr;
    DWORD disposition = 0;
    result = static_cast<DWORD>(RegCreateKeyExA(systemKey, kWorkerStatusKeyPath, 0, nullptr, REG_OPTION_VOLATILE,
                                                KEY_ALL_ACCESS, nullptr, &key, &disposition));
    if (result != 0) {
        VlmMgmtReportError(kEventKeyNotCreated, kWorkerStatusKeyPath, result);
    } else {
        status->writtenAt = workerStatusNow();
        result = static_cast<DWORD>(RegSetValueExA(key, kWorkerStatusValue, 0, REG_BINARY,
                                                   reinterpret_cast<const BYTE*>(status), sizeof *status));
        if (result != 0) VlmMgmtReportError(kEventKeyNotOpened, kWorkerStatusKeyPath, result);
        RegCloseKey(key);
    }
    RegCloseKey(systemKey);
    return result;
}
