#include "entry/sub_service.h"
#include "platform/event_codes.h"
#include "platform/vlstrutl.h"

DWORD stopSubService(SubServiceContext* context) {
    if (monitoredDisks(&context->dataSet) == 0) return 0;
    const DWORD start = GetTickCount();
    DWORD result = sendWorkerCommand(context, kCommandExit);
    if (result == 0) {
        // Acknowledged: the worker still closes its named objects and returns from code inside this library, so
        // a host that unloads it right after the call would race it. Its end is awaited within what is left of the
        // handshake's limit; a worker that takes longer is left to end by itself, and nothing is reported.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed < kHandshakeWaitMs) WaitForSingleObject(context->workerThread, kHandshakeWaitMs - elapsed);
        return 0;
    }
    VlmMgmtReportError(kEventExitFailed, nullptr, result);
    TerminateThread(context->workerThread, 0);
    return result;
}
