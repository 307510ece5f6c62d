#include <cstring>

#include "dataset/publish.h"
#include "dataset/record_lists.h"
#include "discovery/discovery.h"
#include "entry/sub_service.h"
#include "health/refresh.h"
#include "platform/event_codes.h"
#include "platform/vlstrutl.h"

namespace {

// Reads "Timeout" of the host key's "VLMIDE" subkey straight into timeoutMs. The field is cleared first: a
// REG_DWORD stored with fewer than 4 bytes fills only its low bytes, which then give what the value says rather
// than a mix with the previous start's interval.
DWORD readConfiguration(SubServiceContext* context, HKEY hostKey) {
    HKEY subkey = nullptr;
    LONG opened = RegOpenKeyA(hostKey, kConfigSubkey, &subkey);
    if (opened != ERROR_SUCCESS) {
        VlmMgmtReportError(kEventKeyNotOpened, kConfigSubkey, static_cast<DWORD>(opened));
        return static_cast<DWORD>(opened);
    }
    DWORD type = 0;
    DWORD size = sizeof context->timeoutMs;
    context->timeoutMs = 0;
    LONG read =
        RegQueryValueExA(subkey, kConfigTimeout, nullptr, &type, reinterpret_cast<BYTE*>(&context->timeoutMs), &size);
    RegCloseKey(subkey);
    if (read != ERROR_SUCCESS) {
        VlmMgmtReportError(kEventTimeoutNotRead, kConfigTimeout, static_cast<DWORD>(read));
        return static_cast<DWORD>(read);
    }
    if (type != REG_DWORD) {
        VlmMgmtReportError(kEventTimeoutWrongType, kConfigTimeout, type);
        return kEventTimeoutWrongType;
    }
    return 0;
}

// A start while a worker runs would clear the DataSet under it. The running worker is stopped first and its end
// awaited, so there is never more than one worker and never one on a cleared DataSet; the handles of an earlier
// worker are closed before new ones are made.
void retireWorker(SubServiceContext* context) {
    if (context->workerThread != nullptr) {
        if (WaitForSingleObject(context->workerThread, 0) == WAIT_TIMEOUT) {
            stopSubService(context);
            if (WaitForSingleObject(context->workerThread, kHandshakeWaitMs) == WAIT_TIMEOUT)
                TerminateThread(context->workerThread, 0);
        }
        CloseHandle(context->workerThread);
        context->workerThread = nullptr;
    }
    if (context->commandEvent != nullptr) CloseHandle(context->commandEvent);
    if (context->acknowledgeEvent != nullptr) CloseHandle(context->acknowledgeEvent);
    context->commandEvent = nullptr;
    context->acknowledgeEvent = nullptr;
}

DWORD discoverAll(DataSet* dataSet) {
    DWORD result = discoverControllers(dataSet);
    if (result == 0) result = discoverDisks(dataSet);
    if (result == 0) result = discoverAtapiDevices(dataSet);
    return result;
}

}  // namespace

DWORD launchWorker(SubServiceContext* context) {
    context->commandEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (context->commandEvent != nullptr) context->acknowledgeEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (context->commandEvent == nullptr || context->acknowledgeEvent == nullptr) {
        VlmMgmtReportError(kEventEventNotCreated, nullptr, GetLastError());
        return kEventEventNotCreated;
    }
    context->workerThread = CreateThread(nullptr, 0, workerMain, context, 0, nullptr);
    if (context->workerThread == nullptr) {
        VlmMgmtReportError(kEventThreadNotCreated, nullptr, GetLastError());
        return kEventThreadNotCreated;
    }
    DWORD result = sendWorkerCommand(context, kCommandBegin);
    if (result != 0) stopSubService(context);
    return result;
}

DWORD startSubService(SubServiceContext* context, HKEY* hostKey) {
    DWORD result = readConfiguration(context, *hostKey);
    if (result != 0) return result;

    retireWorker(context);
    DataSet* dataSet = &context->dataSet;
    // A start-up replaces the inventory: the records of an earlier one and the handles they own go first.
    releaseControllers(dataSet->controllers);
    std::memset(dataSet, 0, sizeof *dataSet);
    dataSet->header.headerRevision = kHeaderRevision;
    dataSet->header.pollIntervalSeconds = context->timeoutMs / 1000;

    result = resetKeyTree();
    if (result != 0) return result;

    result = discoverAll(dataSet);
    dataSet->controllers = pruneControllers(dataSet->controllers);
    if (result != 0) return result;

    // After a failed first refresh the inventory stays as it is: its records are still published, and a later
    // start-up clears the DataSet anyway.
    result = refresh(dataSet, true);
    // The worker publishes the status record once it has its mutex; the start-up's refresh counts as its first.
    std::memset(&context->status, 0, sizeof context->status);
    context->status.revision = kWorkerStatusRevision;
    context->status.workerState = kWorkerNotPolling;
    context->status.pollIntervalMs = context->timeoutMs;
    context->status.refreshCount = 1;
    context->status.lastRefreshResult = result;
    context->status.lastRefreshTime = workerStatusNow();
    context->status.stateSince = context->status.lastRefreshTime;
    if (result != 0) return result;
    if (monitoredDisks(dataSet) == 0) {
        // No worker will keep anything current: the record says so rather than what an earlier worker left. The
        // host's thread writes it as it wrote the start-up's publication, before any worker or mutex exists.
        context->status.workerState = kWorkerStopped;
        publishWorkerStatus(&context->status);
        return 0;
    }
    return launchWorker(context);
}
