#include "entry/sub_service.h"
#include "platform/event_codes.h"
#include "platform/vlstrutl.h"

DWORD stopSubService(SubServiceContext* context) {
    if (monitoredDisks(&context->dataSet) == 0) return 0;
    DWORD result = sendWorkerCommand(context, kCommandExit);
    if (result == 0) return 0;  // acknowledged: the worker ends by itself
    VlmMgmtReportError(kEventExitFailed, nullptr, result);
    TerminateThread(context->workerThread, 0);
    return result;
}
