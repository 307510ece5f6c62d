// The kinds of device a simulated machine is made of. Each kind's folder (ata, csmi, xide, scsi, drive, and
// capture for a recorded machine) defines one function below, in its <kind>_kind.cpp, that adds what the kind
// brings to the machine: the machine-file sections it reads, the changes a script's "change" step can make to it,
// and its share of a refresh's waiting. The loader, the script and the delay reckoning read the one table these
// make and know no kind by name; a new kind is a folder with such a function and a line in device_kinds.cpp.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"
#include "machine/refresh_delay.h"

// Adds a kind's waiting to a refresh's; called with the machine's stateLock held.
typedef void (*SimRefreshDelayFn)(SimMachine& machine, SimRefreshDelay& total);

struct SimDeviceKinds {
    // Sections run after the built-in ones in the order of their names; changes are listed in that order too.
    std::map<std::string, SimMachineSectionFn> sections;
    std::map<std::string, SimMachineChange> changes;
    std::vector<SimRefreshDelayFn> refreshDelays;
    // What the fault record reads inside a request of each control code (fault_record.h).
    std::map<DWORD, SimFaultDecoder> faultDecoders;
};

void simRegisterAtaKind(SimDeviceKinds& kinds);
void simRegisterCaptureKind(SimDeviceKinds& kinds);
void simRegisterCsmiKind(SimDeviceKinds& kinds);
void simRegisterDriveKind(SimDeviceKinds& kinds);
void simRegisterScsiKind(SimDeviceKinds& kinds);
void simRegisterXideKind(SimDeviceKinds& kinds);
// The machine's own sections: "script" and "hostTimeoutMs" (machine_script.cpp).
void simAddScriptSections(SimDeviceKinds& kinds);
// The fault record's "faults" section and "fault" change (fault_record.cpp).
void simAddFaultRecordKind(SimDeviceKinds& kinds);

// The table of every kind, made on first use; callers hold simDeviceKindsLock() while they read or add (a test
// adds sections and changes of its own).
SimDeviceKinds& simDeviceKinds();
std::mutex& simDeviceKindsLock();
