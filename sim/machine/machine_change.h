// Changes to a running machine that a script's "change" step names: a controller failing, a request starting to
// fail, a disk's SMART verdict turning bad. Each device kind adds the changes it supports to the table of kinds
// (device_kinds.h), as it adds its machine-file sections; a script naming a change nobody registered is refused
// before it runs.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "machine/machine.h"

struct SimMachineChange {
    // Checks the step's arguments (the step object without "step", "change" and "comment") against the machine as
    // loaded, before anything runs; it must not change the machine. On a mistake it returns false with an error
    // that starts with the place, as the machine_file.h helpers write them ("script[3].port: no CSMI controller").
    bool (*check)(const nlohmann::json& arguments, SimMachine& machine, const std::string& place, std::string& error);
    // Makes the change while the sub-service runs. False with a message when it cannot be made.
    bool (*apply)(const nlohmann::json& arguments, SimMachine& machine, std::string& error);
    const char* summary;  // one line for `vlmide-sim --list-changes`
};

// Registering a name twice replaces the change.
void simRegisterMachineChange(const std::string& name, SimMachineChange change);
// Null when no model registered the name.
const SimMachineChange* simFindMachineChange(const std::string& name);
// Sorted by name.
std::vector<std::pair<std::string, SimMachineChange>> simMachineChanges();
