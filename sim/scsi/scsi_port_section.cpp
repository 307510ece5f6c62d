// The "scsiAdapters" section of a machine file (docs/machine-file.md): the port devices "\\.\ScsiN:" of ports
// that the hardware map lists.
#include <set>

#include <nlohmann/json.hpp>

#include "machine/machine_file.h"
#include "scsi/scsi_kind.h"
#include "scsi/scsi_port_model.h"

namespace {

using nlohmann::json;

constexpr SimJsonName kScsiPortBusTypes[] = {{"unknown", 0}, {"scsi", 1},  {"atapi", 2},    {"ata", 3},
                                     {"1394", 4},    {"ssa", 5},   {"fibre", 6},    {"usb", 7},
                                     {"raid", 8},    {"iscsi", 9}, {"sas", 10},     {"sata", 11},
                                     {"sd", 12},     {"mmc", 13},  {"virtual", 14}, {"fileBackedVirtual", 15},
                                     {"spaces", 16}, {"nvme", 17}};

bool readBusType(const json& item, const std::string& place, std::optional<uint8_t>* busType, std::string& error) {
    if (!item.contains("busType")) return true;
    const json& value = item["busType"];
    std::string at = simJsonPlace(place, "busType");
    if (value.is_null()) {
        busType->reset();
        return true;
    }
    uint64_t number = 0;
    if (!simJsonNameValue(value, at, kScsiPortBusTypes, 255, &number, error)) return false;
    *busType = uint8_t(number);
    return true;
}

bool loadScsiAdapters(const json& section, SimMachine& machine, std::string& error) {
    if (!simJsonCheckArray(section, "scsiAdapters", error)) return false;
    std::vector<std::pair<int, SimScsiPortDescription>> adapters;
    std::vector<SimFault> faults;
    std::set<uint64_t> ports;
    for (size_t i = 0; i < section.size(); ++i) {
        const json& item = section[i];
        std::string place = simJsonPlace("scsiAdapters", i);
        if (!simJsonCheckObject(item, place, {"port", "busType", "queryError", "openError", "inquiry", "faults"},
                                error))
            return false;
        uint64_t port = 0, queryError = ERROR_INVALID_FUNCTION, openError = 0;
        if (!simJsonUnsigned(item, place, "port", 255, true, &port, error)) return false;
        bool mapped = false;
        for (const SimPortEntry& entry : machine.hardwareMap) mapped = mapped || uint64_t(entry.port) == port;
        if (!mapped)
            return simJsonFail(error, simJsonPlace(place, "port"),
                               "port " + std::to_string(port) + " has no scsiPorts entry");
        if (!ports.insert(port).second || machine.devices.count(simUpperPath(simScsiPortPath(int(port)))) != 0)
            return simJsonFail(error, simJsonPlace(place, "port"),
                               "port " + std::to_string(port) + " already has a device");
        SimScsiPortDescription d;
        if (!readBusType(item, place, &d.busType, error) ||
            !simJsonUnsigned(item, place, "queryError", 0xFFFFFFFFu, false, &queryError, error) ||
            !simJsonUnsigned(item, place, "openError", 0xFFFFFFFFu, false, &openError, error))
            return false;
        if (queryError == 0)
            return simJsonFail(error, simJsonPlace(place, "queryError"), "a failing query needs a non-zero error");
        d.queryError = uint32_t(queryError);
        d.openError = uint32_t(openError);
        if (item.contains("inquiry") && !simLoadInquiryData(item["inquiry"], simJsonPlace(place, "inquiry"),
                                                            machine.fileDirectory, &d.inquiry, error))
            return false;
        if (item.contains("faults") &&
            !simLoadRequestFaultRecord(item["faults"], simJsonPlace(place, "faults"), simScsiPortPath(int(port)), &faults, error))
            return false;
        adapters.emplace_back(int(port), std::move(d));
    }
    for (auto& [port, description] : adapters) simAddScsiPort(machine, port, std::move(description));
    for (SimFault& fault : faults) simArmFault(machine, std::move(fault));
    return true;
}

}  // namespace

void simAddScsiPortSection(SimDeviceKinds& kinds) { kinds.sections["scsiAdapters"] = loadScsiAdapters; }
