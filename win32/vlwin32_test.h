// Fault injection and inspection of the Linux Win32 layer, for tests and the native tools only.
#pragma once

#include "vlwin32.h"

#if !defined(_WIN32)
extern "C" {
// Makes the nth heap allocation from now fail (1 = the next one), setting last error 8; 0 disarms.
void vlw32FailAllocation(unsigned nth);
// Makes the nth creation of a kernel object from now (CreateEventA, CreateMutexA, CreateThread; 1 = the next one)
// fail, returning null with last error 8; 0 disarms.
void vlw32FailObjectCreation(unsigned nth);
// Makes the nth registry call from now (1 = the next one) fail with error: RegCreateKeyExA, RegOpenKeyA (with a
// subkey, through RegOpenKeyExA), RegOpenKeyExA, RegSetValueExA, RegQueryValueExA, RegQueryInfoKeyA,
// RegDeleteKeyA, RegDeleteValueA, RegEnumKeyExA and RegEnumValueA count; RegCloseKey does not. 0 disarms.
void vlw32FailRegistryCall(unsigned nth, LSTATUS error);
// The registry call the armed failure hit, as "function subkey-or-value-name" ("RegCreateKeyExA
// VelmarStorage\\Ide\\AtaDisk", "RegSetValueExA MibStats"); empty while the armed failure has not happened.
void vlw32InjectedRegistryCall(char* text, unsigned size);
// Makes the next call of that registry function ("RegOpenKeyExA": RegOpenKeyA with a subkey goes through it) with
// that subkey or value name (exactly, case included; "" for none) fail with error, once; a null function disarms.
void vlw32FailRegistryCallNamed(const char* function, const char* name, LSTATUS error);
// Starts (on non-zero) or ends the trace of fault points, emptying it: from then on every heap allocation ("heap
// <bytes>"), kernel-object creation ("object CreateEventA <name or ->", "object CreateMutexA <name>", "object
// CreateThread") and registry call of the kinds above ("registry <function> <subkey or value name, or ->", no
// name for calls without one) adds its line, in the order the calls are made, faults included.
void vlw32TraceFaultPoints(int on);
// Copies the trace, lines ended by '\n', into text (NUL-terminated, cut to size); returns the size it needs.
unsigned long vlw32FaultPointTrace(char* text, unsigned long size);
// Makes the nth call from now of SetEvent, WaitForSingleObject or CloseHandle (function names one of them) fail
// with last error 6 (invalid handle): SetEvent signals nothing and returns FALSE, WaitForSingleObject returns
// WAIT_FAILED at once, CloseHandle returns FALSE and closes nothing. 0 disarms. The count is per function.
void vlw32FailHandleCall(const char* function, unsigned nth);
unsigned long vlw32HandleCallCount(const char* function);
// The kind of object the failure armed last hit ("event", "mutex", "thread", "other"), "" while it has not fired.
const char* vlw32InjectedHandleObject(void);
// Registry calls of those kinds, and kernel-object creations (CreateEventA, CreateMutexA, CreateThread), made
// since the process started, failed ones included; kernel handles currently open.
unsigned long vlw32RegistryCallCount(void);
unsigned long vlw32ObjectCreationCount(void);
unsigned vlw32OpenKernelHandles(void);
// HeapAlloc calls made since the process started (failed ones included), and blocks currently live.
unsigned long vlw32AllocationCount(void);
long vlw32LiveBlocks(void);
// Empties the whole in-memory registry (keys, values, and marks all open HKEYs as deleted), leaving the base keys
// every installation has: HARDWARE\\DESCRIPTION, HARDWARE\\DEVICEMAP, SAM, SECURITY, SOFTWARE, SYSTEM.
void vlw32ResetRegistry(void);
// The account the process runs as, for the security of the named objects it creates and opens: a SID string
// ("S-1-5-18" SYSTEM, the default; "S-1-5-32-544" as an elevated administrator's objects are owned; any other for
// an ordinary user) and whether it is in the Administrators group (SYSTEM always is). A null SID stands for Wine's
// way: objects created without a descriptor have no owner and no DACL.
void vlw32SetAccount(const char* sid, BOOL administrator);
}
#endif
