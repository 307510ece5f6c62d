// Reading XIDE driver descriptions from JSON: the "xideControllers" section of a machine file (docs/xide.md) and
// the script changes that create logical drives.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "xide/xide_driver.h"

// One controller's fields ("controller", "members", "logicalDrives", "spares", ...) into a description.
bool simLoadXideDescription(const nlohmann::json& item, const std::string& place, const SimMachine& machine,
                            SimXideDescription* out, std::string& error);
// A logical drive's fields ("level", "stripe", "size", "state", "members", "reportedMemberCount"); the members
// must name devices that `description` has a disk for, or give their model and serial.
bool simLoadXideLogicalDrive(const nlohmann::json& item, const std::string& place,
                             const SimXideDescription& description, SimXideLogicalDrive* drive, std::string& error);
