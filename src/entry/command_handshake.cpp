#include "entry/sub_service.h"
#include "platform/event_codes.h"
#include "platform/vlstrutl.h"

DWORD sendWorkerCommand(SubServiceContext* context, DWORD command) {
    // A late acknowledgement of an earlier hand-over may still be signalled, or may still come. Only the
    // acknowledgement that carries this hand-over's number answers it, so the event is not cleared first: a stale
    // signal costs one more pass of the wait below, while clearing would cost every hand-over a call of its own.
    const DWORD sequence = loadHandOver(context).sequence + 1;
    storeShared(context->commandCode, command);
    storeHandOver(context, {sequence, command});
    // Giving up on a hand-over clears the command, as a worker that reads it late must find none pending.
    auto withdraw = [&] {
        storeShared(context->commandCode, 0);
        storeHandOver(context, {sequence, 0});
    };
    if (!SetEvent(context->commandEvent)) {
        DWORD error = GetLastError();
        VlmMgmtReportError(kEventCommandNotSignalled, nullptr, error);
        withdraw();
        return kEventCommandNotSignalled;
    }
    DWORD start = GetTickCount();
    for (;;) {
        DWORD elapsed = GetTickCount() - start;
        DWORD remaining = elapsed < kHandshakeWaitMs ? kHandshakeWaitMs - elapsed : 0;
        DWORD wait = WaitForSingleObject(context->acknowledgeEvent, remaining);
        if (wait != WAIT_OBJECT_0) {
            VlmMgmtReportError(kEventNoAcknowledge, nullptr, wait);
            withdraw();
            return wait;
        }
        if (loadShared(context->acknowledgedSequence) == sequence) break;
        // An earlier command's acknowledgement: keep waiting for ours within the same 5000 ms.
    }
    DWORD result = loadShared(context->commandResult);
    storeShared(context->commandCode, 0);
    return result;
}
