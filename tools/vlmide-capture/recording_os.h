// The recording seam: the five device and version calls and the support library's physical-memory and PCI-slot
// calls, each passed to the next table (Windows itself, or a simulated machine) and recorded in a CaptureLog. A
// device request outside the allow list is refused here, unsent, and recorded as refused. Reported events are
// kept in the log and go nowhere else, so that a capture leaves no trace in a real machine's event log.
#pragma once

#include "capture_log.h"
#include "vlwin32_route.h"

struct CaptureLibraryCalls {
    DWORD (*readPhysMem)(DWORD address, DWORD length, void* buffer);
    DWORD (*getPciIdeSlot)(BYTE bus, BYTE device, BYTE function, DWORD* slot);
};

// Starts recording into `log` (null: passes calls on unrecorded), passing every call on to `next` and `library`
// (null: the tables given before). One capture at a time.
void captureBegin(CaptureLog* log, const Vlw32OsCalls* next, const CaptureLibraryCalls* library);
// Redacts every reply before the sub-service sees it (capture_redaction.h); null: replies pass unchanged.
struct CaptureRedaction;
void captureRedactReplies(CaptureRedaction* redaction);
// Stops recording; later calls pass straight on to the next tables.
void captureEnd();

const Vlw32OsCalls* captureOsCalls();
extern "C" {
DWORD CaptureReadPhysMem(DWORD address, DWORD length, void* buffer);
DWORD CaptureGetPciIdeSlot(BYTE bus, BYTE device, BYTE function, DWORD* slot);
DWORD CaptureVlmMgmtReportError(DWORD code, const char* text, DWORD number);
}
