// Inside the Linux layer: writing down fault points for the trace, and the handle calls' injected failures.
#pragma once

#include "vlwin32.h"

namespace vlw32 {
// kind "heap", "object" or "registry"; what: the size or the function; name: an object's, a key's or a value's
// name, or null when the call has none ("-" is written for an empty name).
void traceFaultPoint(const char* kind, const char* what, const char* name);
void traceAllocation(unsigned long bytes);
// True when this call of SetEvent, WaitForSingleObject or CloseHandle is the one armed to fail.
bool injectedHandleFailure(const char* function, HANDLE object);
}  // namespace vlw32
