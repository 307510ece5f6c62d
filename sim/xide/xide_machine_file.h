// Reading XIDE driver descriptions from JSON: the "xideControllers" section of a machine file (docs/xide.md) and
// the script changes that create logical drives.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "machine/fault_record.h"
#include "xide/xide_driver.h"

// One controller's fields ("controller", "members", "logicalDrives", "spares", ...) into a description.
bool simLoadXideDescription(const nlohmann::json& item, const std::string& place, const SimMachine& machine,
                            SimXideDescription* out, std::string& error);
// A logical drive's fields ("level", "stripe", "size", "state", "members", "reportedMemberCount"); the members
// must name devices that `description` has a disk for, or give their model and serial.
bool simLoadXideLogicalDrive(const nlohmann::json& item, const std::string& place,
                             const SimXideDescription& description, SimXideLogicalDrive* drive, std::string& error);

// A fault of the machine's record for one function of the controller on `port`: the file's "faults" of a
// controller and the "xideFailure" change, named by port and function so that a change replaces or clears the
// file's fault.
std::string simXideFaultName(int port, uint32_t function);
SimFault simXideFault(int port, uint32_t function, uint32_t windowsError, uint32_t delayMs);
