// The device and version calls that the simulated machine stands in for.
//
// The system reaches hardware only through these five calls. The simulated machine implements them with the same
// signatures; on Linux the Win32 layer routes to the installed table, on Windows the test host patches the
// import address tables of the product DLLs to point at it. "Base" is what the calls do without a machine.
#pragma once

#include "vlwin32.h"

struct Vlw32OsCalls {
    HANDLE(WINAPI* createFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
    BOOL(WINAPI* deviceIoControl)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
    BOOL(WINAPI* closeHandle)(HANDLE);
    NTSTATUS(NTAPI* ntDeviceIoControlFile)
    (HANDLE, HANDLE, PIO_APC_ROUTINE, PVOID, PIO_STATUS_BLOCK, ULONG, PVOID, ULONG, PVOID, ULONG);
    DWORD(WINAPI* getVersion)(void);
};

#if !defined(_WIN32)
extern "C" {
// The layer's own implementation of the five calls: no devices (every "\\.\" path answers 2), version 6.1.
const Vlw32OsCalls* vlw32BaseOsCalls(void);
// Routes the five calls to `calls` from now on; null restores the base.
void vlw32SetOsProvider(const Vlw32OsCalls* calls);
}
#endif
