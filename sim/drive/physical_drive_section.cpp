// The "physicalDrives" section of a machine file (docs/machine-file.md).
#include <set>

#include <nlohmann/json.hpp>

#include "drive/drive_kind.h"
#include "drive/physical_drive_model.h"
#include "machine/machine_file.h"

namespace {

using nlohmann::json;

bool hasPort(const SimMachine& machine, uint64_t port) {
    for (const SimPortEntry& entry : machine.hardwareMap)
        if (uint64_t(entry.port) == port) return true;
    return false;
}

bool loadPhysicalDrives(const json& section, SimMachine& machine, std::string& error) {
    if (!simJsonCheckArray(section, "physicalDrives", error)) return false;
    std::vector<std::pair<unsigned, SimPhysicalDriveDescription>> drives;
    std::vector<SimFault> faults;
    std::set<uint64_t> numbers;
    for (size_t i = 0; i < section.size(); ++i) {
        const json& item = section[i];
        std::string place = simJsonPlace("physicalDrives", i);
        if (!simJsonCheckObject(
                item, place, {"number", "port", "path", "target", "lun", "addressError", "openError", "disk", "faults"},
                error))
            return false;
        uint64_t number = 0, port = 0, path = 0, target = 0, lun = 0, addressError = 0, openError = 0;
        if (!simJsonUnsigned(item, place, "number", 255, true, &number, error) ||
            !simJsonUnsigned(item, place, "port", 255, true, &port, error) ||
            !simJsonUnsigned(item, place, "path", 255, false, &path, error) ||
            !simJsonUnsigned(item, place, "target", 255, false, &target, error) ||
            !simJsonUnsigned(item, place, "lun", 255, false, &lun, error) ||
            !simJsonUnsigned(item, place, "addressError", 0xFFFFFFFFu, false, &addressError, error) ||
            !simJsonUnsigned(item, place, "openError", 0xFFFFFFFFu, false, &openError, error))
            return false;
        if (!numbers.insert(number).second ||
            machine.devices.count(simUpperPath(simPhysicalDrivePath(unsigned(number)))) != 0)
            return simJsonFail(error, simJsonPlace(place, "number"),
                               "PhysicalDrive" + std::to_string(number) + " is given twice");
        if (!hasPort(machine, port))
            return simJsonFail(
                error, simJsonPlace(place, "port"),
                "port " + std::to_string(port) + " does not exist (no scsiPorts or csmiControllers entry)");
        SimPhysicalDriveDescription d;
        d.port = uint8_t(port);
        d.pathId = uint8_t(path);
        d.targetId = uint8_t(target);
        d.lun = uint8_t(lun);
        d.addressError = uint32_t(addressError);
        d.openError = uint32_t(openError);
        if (item.contains("disk") &&
            !simLoadAtaDiskReference(item["disk"], simJsonPlace(place, "disk"), machine, &d.disk, error))
            return false;
        if (item.contains("faults") &&
            !simLoadRequestFaultRecord(item["faults"], simJsonPlace(place, "faults"), simPhysicalDrivePath(unsigned(number)), &faults, error))
            return false;
        drives.emplace_back(unsigned(number), std::move(d));
    }
    for (auto& [number, description] : drives) simAddPhysicalDrive(machine, number, std::move(description));
    for (SimFault& fault : faults) simArmFault(machine, std::move(fault));
    return true;
}

}  // namespace

void simAddPhysicalDriveSection(SimDeviceKinds& kinds) { kinds.sections["physicalDrives"] = loadPhysicalDrives; }
