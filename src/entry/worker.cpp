#include "entry/named_objects.h"
#include "entry/sub_service.h"
#include "health/hot_plug.h"
#include "health/refresh.h"
#include "platform/event_codes.h"
#include "platform/vlstrutl.h"

namespace {

constexpr DWORD kStateInitial = 0;
constexpr DWORD kStateIdle = 1;
constexpr DWORD kStatePolling = 2;
constexpr DWORD kStateExiting = 3;

constexpr DWORD kWakeCommand = WAIT_OBJECT_0;
constexpr DWORD kWakeCollect = WAIT_OBJECT_0 + 1;

bool haveDataSetMutex(HANDLE* dataSetMutex) {
    DWORD error = 0;
    if (*dataSetMutex == nullptr) *dataSetMutex = createDataSetMutex(&error);
    if (*dataSetMutex == nullptr) {
        VlmMgmtReportError(kEventMutexNotObtained, kDataSetMutexName, WAIT_FAILED);
        return false;
    }
    return true;
}

// True with the mutex owned. An abandoned mutex is owned by us now, but its data set may be half-written by the
// process that died: it counts as not obtained like any other, and is given back at once.
bool takeDataSetMutex(HANDLE dataSetMutex) {
    DWORD wait = WaitForSingleObject(dataSetMutex, kMutexWaitMs);
    if (wait == WAIT_OBJECT_0) return true;
    if (wait == WAIT_ABANDONED_0) ReleaseMutex(dataSetMutex);
    VlmMgmtReportError(kEventMutexNotObtained, kDataSetMutexName, wait);
    return false;
}

// The refresh and its publication run under the mutex the agent's readers share, so that no reader sees a
// half-written data set. Without a mutex of its own the worker tries to make one again, so that it recovers by
// itself once another process's object under the name is gone; its failure was reported when it first occurred.
// The status record is written last, under the same hold: one write per refresh. Its failure was reported where
// it occurred and changes nothing else: the refresh's result stays what the record was to say.
void guardedRefresh(DataSet* dataSet, HANDLE* dataSetMutex, WorkerStatusPublished* status) {
    if (!haveDataSetMutex(dataSetMutex) || !takeDataSetMutex(*dataSetMutex)) return;
    DWORD result = refresh(dataSet, false);
    status->refreshCount += 1;
    status->lastRefreshResult = result;
    status->lastRefreshTime = workerStatusNow();
    publishWorkerStatus(status);
    ReleaseMutex(*dataSetMutex);
}

// A change of the worker's state alone (started, polling stopped, ending): the record is written under the mutex
// as a refresh writes it, so that a reader holding the mutex sees the record and the data set of one moment. It
// adds no report of a mutex not had to those of the refreshes: without the mutex the record keeps its last state,
// and the next refresh that gets the mutex writes it whole.
void guardedStatusWrite(HANDLE dataSetMutex, WorkerStatusPublished* status) {
    if (dataSetMutex == nullptr) return;
    DWORD wait = WaitForSingleObject(dataSetMutex, kMutexWaitMs);
    if (wait == WAIT_OBJECT_0) publishWorkerStatus(status);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0) ReleaseMutex(dataSetMutex);
}

BYTE workerStatusState(DWORD state) {
    if (state == kStatePolling) return kWorkerPolling;
    if (state == kStateExiting) return kWorkerStopped;
    return kWorkerNotPolling;
}

}  // namespace

DWORD WINAPI workerMain(LPVOID argument) {
    SubServiceContext* context = static_cast<SubServiceContext*>(argument);
    DataSet* dataSet = &context->dataSet;
    const DWORD interval = context->timeoutMs;
    DWORD state = kStateInitial;
    DWORD timeout = INFINITE;

    DWORD error = 0;
    HANDLE dataSetMutex = createDataSetMutex(&error);
    if (dataSetMutex == nullptr) VlmMgmtReportError(kEventMutexNotCreated, kDataSetMutexName, error);
    HANDLE collectEvent = createCollectEvent(&error);
    if (collectEvent == nullptr) VlmMgmtReportError(kEventEventNotCreated, kCollectEventName, error);

    WorkerStatusPublished* status = &context->status;
    guardedStatusWrite(dataSetMutex, status);

    HANDLE waitSet[2] = {context->commandEvent, collectEvent};
    // Hand-over numbers start at 1: 0 is never a hand-over the worker has dealt with.
    DWORD lastSequence = 0;
    while (state != kStateExiting) {
        // Without a collect event the polling worker tries to make one again before each wait (its failure was
        // reported when it first occurred), and else waits on the command event alone, with the interval.
        if (state == kStatePolling && collectEvent == nullptr) {
            collectEvent = createCollectEvent(&error);
            waitSet[1] = collectEvent;
        }
        DWORD count = (state == kStatePolling && collectEvent != nullptr) ? 2 : 1;
        DWORD wake = WaitForMultipleObjects(count, waitSet, FALSE, timeout);

        reconcileHotPlug(dataSet);

        if (wake == kWakeCommand) {
            const HandOver handOver = loadHandOver(context);
            const DWORD sequence = handOver.sequence;
            const DWORD command = handOver.command;
            DWORD result = 0;
            bool refreshNow = false;
            // A hand-over that arrived while the worker was still busy with the wake before is read by that wake;
            // the signal it left behind must not run it a second time.
            const bool handled = sequence == lastSequence;
            lastSequence = sequence;
            if (handled) {
                result = loadShared(context->commandResult);
            } else {
                switch (command) {
                    // The host gave this hand-over up before the worker read it: there is nothing to carry out,
                    // and nothing unknown to report.
                    case kCommandNone: break;
                    case kCommandBegin: state = kStateIdle; break;
                    case kCommandStartPolling:
                        state = kStatePolling;
                        timeout = interval;
                        refreshNow = true;
                        break;
                    case kCommandStopPolling:
                        state = kStateIdle;
                        timeout = INFINITE;
                        break;
                    case kCommandExit: state = kStateExiting; break;
                    case kCommandPollNow: refreshNow = state == kStatePolling; break;
                    default:
                        result = kEventUnknownCommand;
                        VlmMgmtReportError(kEventUnknownCommand, nullptr, command);
                        refreshNow = state == kStatePolling;
                        break;
                }
            }
            // The record follows the state: a refresh writes it, and a change without one (polling stopped, the
            // worker ending) writes it alone, before the acknowledgement, so that the host's call returns once
            // the record says so.
            const BYTE reported = workerStatusState(state);
            const bool changed = status->workerState != reported;
            if (changed) {
                status->workerState = reported;
                status->stateSince = workerStatusNow();
            }
            if (refreshNow) guardedRefresh(dataSet, &dataSetMutex, status);
            else if (changed) guardedStatusWrite(dataSetMutex, status);
            storeShared(context->commandResult, result);
            storeShared(context->acknowledgedSequence, sequence);
            SetEvent(context->acknowledgeEvent);
        } else {
            if (wake != kWakeCollect && wake != WAIT_TIMEOUT) VlmMgmtReportError(kEventWaitUnexpected, nullptr, wake);
            if (state == kStatePolling) guardedRefresh(dataSet, &dataSetMutex, status);
        }
    }

    if (collectEvent != nullptr) CloseHandle(collectEvent);
    if (dataSetMutex != nullptr) CloseHandle(dataSetMutex);
    ExitThread(0);
    return 0;
}
