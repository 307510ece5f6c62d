// The machine's versions of the five device and version calls, and its installation into a process.
#pragma once

#include <string>

#include "machine/machine.h"
#include "vlwin32_route.h"

// Installs the machine: writes its hardware map into HKLM\Hardware\DeviceMap\Scsi (after removing what was
// there), and routes the device and version calls to it. On Linux the Win32 layer is switched over; on Windows
// the test host's patched imports call simOsCalls(). Returns 0 or a registry error.
DWORD simInstallMachine(SimMachine* machine);
// The same, with the hardware map written under root\scsiPath instead (a key of the caller's own, which it
// serves to the sub-service as the hardware map): HKLM\Hardware is left as it is.
DWORD simInstallMachineWithMapAt(SimMachine* machine, HKEY root, const char* scsiPath);
// Routes back to the platform and forgets the machine. The hardware map stays written.
void simUninstallMachine();
SimMachine* simCurrentMachine();
// Handles the machine gave that are still open: on the path (any case), or on any path when it is empty.
unsigned simOpenHandles(const std::string& path = std::string());

// The machine's five calls. Handles the machine did not open are passed to the next table.
const Vlw32OsCalls* simOsCalls();
// Where calls for paths and handles that are not the machine's go: on Linux the layer's base, on Windows the real
// kernel32/ntdll entries. Set by simInstallMachine on Linux and by the test host on Windows.
void simSetNextOsCalls(const Vlw32OsCalls* next);

// CPU time of the calling thread, and the part of it spent inside the device models answering its opens, requests
// and closes while simMeasureDeviceCpu is on (it is off at first): what the machine's devices cost a caller, apart
// from the caller's own work.
uint64_t simThreadCpuNanoseconds();
uint64_t simThreadDeviceCpuNanoseconds();
void simMeasureDeviceCpu(bool on);
