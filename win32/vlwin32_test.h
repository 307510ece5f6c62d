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
// HeapAlloc calls made since the process started (failed ones included), and blocks currently live.
unsigned long vlw32AllocationCount(void);
long vlw32LiveBlocks(void);
// Empties the whole in-memory registry (keys, values, and marks all open HKEYs as deleted), leaving the base keys
// every installation has: HARDWARE\\DESCRIPTION, HARDWARE\\DEVICEMAP, SAM, SECURITY, SOFTWARE, SYSTEM.
void vlw32ResetRegistry(void);
}
#endif
