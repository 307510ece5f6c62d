// The Windows test host: it loads the real, unchanged product DLLs and points their device and version imports,
// and vlmide.dll's imports of the agent support library, at the simulated machine by rewriting import address
// table slots. Registry, events, mutexes and threads stay the system's own.
#pragma once

#if defined(_WIN32)

#include "vlwin32.h"

// Rewrites the module's import slots: from KERNEL32.dll CreateFileA, DeviceIoControl, CloseHandle, GetVersion;
// from ntdll.dll NtDeviceIoControlFile; from vlstrutl.dll VlmMgmtReportError, ReadPhysMem, getPciIdeSlot. Sets the
// machine's next calls to the real ones first. Returns 0 or a Windows error; *patched (if given) counts the slots.
DWORD hostPatchModule(HMODULE module, unsigned* patched);

// Rewrites one import slot of a module: the import of `function` from `library` (both matched case-insensitively,
// by import name). *original (if given) receives what the slot held. Returns 0, or 2 when there is no such import.
DWORD hostPatchImport(HMODULE module, const char* library, const char* function, void* replacement, void** original);

#endif
