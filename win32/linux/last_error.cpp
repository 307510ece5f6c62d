// Per-thread last error: each thread sees only the codes its own calls set, as on Windows.
#include "vlwin32.h"

namespace {
thread_local DWORD t_lastError = 0;
}

extern "C" DWORD WINAPI GetLastError(void) { return t_lastError; }

extern "C" void WINAPI SetLastError(DWORD error) { t_lastError = error; }
