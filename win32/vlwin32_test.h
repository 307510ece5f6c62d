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
}
#endif
