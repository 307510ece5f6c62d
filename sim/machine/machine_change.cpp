#include "machine/machine_change.h"

#include "machine/device_kinds.h"

void simRegisterMachineChange(const std::string& name, SimMachineChange change) {
    std::lock_guard<std::mutex> guard(simDeviceKindsLock());
    simDeviceKinds().changes[name] = change;
}

const SimMachineChange* simFindMachineChange(const std::string& name) {
    std::lock_guard<std::mutex> guard(simDeviceKindsLock());
    const auto& changes = simDeviceKinds().changes;
    auto it = changes.find(name);
    // Entries are never removed, so the pointer stays valid after the lock is given back.
    return it == changes.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, SimMachineChange>> simMachineChanges() {
    std::lock_guard<std::mutex> guard(simDeviceKindsLock());
    const auto& changes = simDeviceKinds().changes;
    return {changes.begin(), changes.end()};
}
