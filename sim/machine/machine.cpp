#include "machine/machine.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/byte_order.h"

std::string simUpperPath(const std::string& path) {
    std::string upper = path;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

void simAddDevice(SimMachine& machine, const std::string& path, std::shared_ptr<SimDevice> device) {
    std::lock_guard<std::mutex> guard(machine.stateLock);
    machine.devices[simUpperPath(path)] = std::move(device);
}

bool simRemoveDevice(SimMachine& machine, const std::string& path) {
    std::lock_guard<std::mutex> guard(machine.stateLock);
    return machine.devices.erase(simUpperPath(path)) != 0;
}

std::shared_ptr<SimDevice> simFindDevice(SimMachine& machine, const std::string& path) {
    std::lock_guard<std::mutex> guard(machine.stateLock);
    auto found = machine.devices.find(simUpperPath(path));
    return found == machine.devices.end() ? nullptr : found->second;
}

SimPortEntry& simAddPort(SimMachine& machine, int port, const char* driver) {
    auto& map = machine.hardwareMap;
    auto at =
        std::lower_bound(map.begin(), map.end(), port, [](const SimPortEntry& entry, int p) { return entry.port < p; });
    if (at == map.end() || at->port != port) at = map.insert(at, SimPortEntry{});
    at->port = port;
    at->values.clear();
    // Windows stores a REG_SZ with its terminating zero, and the size it reports counts it.
    if (driver) simSetPortValue(*at, "Driver", REG_SZ, driver, std::strlen(driver) + 1);
    return *at;
}

void simSetPortValue(SimPortEntry& entry, const std::string& name, DWORD type, const void* data, size_t size) {
    SimRegistryValue value;
    value.name = name;
    value.type = type;
    const auto* bytes = static_cast<const uint8_t*>(data);
    value.data.assign(bytes, bytes + size);
    for (auto& existing : entry.values) {
        if (simUpperPath(existing.name) == simUpperPath(name)) {
            existing = std::move(value);
            return;
        }
    }
    entry.values.push_back(std::move(value));
}

void simSetPortDword(SimPortEntry& entry, const std::string& name, DWORD value) {
    uint8_t bytes[4];
    writeLe32(bytes, 0, value);
    simSetPortValue(entry, name, REG_DWORD, bytes, sizeof bytes);
}
