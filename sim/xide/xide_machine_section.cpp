// The "xideControllers" section of a machine file (docs/xide.md): IDE RAID drivers on ports of the hardware map,
// with their member disks, PCI identity, logical drives and spares. It runs after "physicalDrives" and
// "scsiAdapters", so the driver goes behind the drives and the port device already made for its port.
#include <set>

#include <nlohmann/json.hpp>

#include "csmi/csmi_controller.h"
#include "device/device_codes.h"
#include "machine/fault_record.h"
#include "machine/machine_file.h"
#include "xide/xide_driver.h"
#include "xide/xide_kind.h"
#include "xide/xide_machine_file.h"

namespace {

using nlohmann::json;

constexpr SimJsonName kLevels[] = {{"raid0", 1}, {"raid1", 2}, {"raid10", 3}};
constexpr SimJsonName kXideDriveStates[] = {{"ok", 0}, {"degraded", 2}, {"failed", 15}};
constexpr SimJsonName kMemberStates[] = {
    {"ok", kSimXideMemberOk}, {"failed", kSimXideMemberFailed}, {"rebuilding", kSimXideMemberRebuilding}};

template <size_t N>
bool readWord(const json& object, const std::string& place, const char* field, const SimJsonName (&words)[N],
              uint32_t* out, std::string& error) {
    uint64_t number = 0;
    if (!object.contains(field)) return true;
    if (!simJsonName(object, place, field, words, 0xFFFFFFFFu, false, &number, error)) return false;
    *out = uint32_t(number);
    return true;
}

bool readEntry(const json& item, const std::string& place, bool withState, const SimXideDescription& d,
               SimXideEntry* entry, std::string& error) {
    bool checked = withState ? simJsonCheckObject(item, place, {"device", "state", "model", "serial"}, error)
                             : simJsonCheckObject(item, place, {"device", "model", "serial"}, error);
    if (!checked) return false;
    uint64_t device = 0;
    if (!simJsonUnsigned(item, place, "device", kSimXideDevices - 1, true, &device, error)) return false;
    entry->device = uint8_t(device);
    if (withState && !readWord(item, place, "state", kMemberStates, &entry->state, error)) return false;
    std::string text;
    if (item.contains("model")) {
        if (!simJsonText(item, place, "model", 40, true, &text, error)) return false;
        entry->model = text;
    }
    if (item.contains("serial")) {
        if (!simJsonText(item, place, "serial", 20, true, &text, error)) return false;
        entry->serial = text;
    }
    if (!d.members[entry->device] && (!entry->model || !entry->serial))
        return simJsonFail(
            error, simJsonPlace(place, "device"),
            "device " + std::to_string(device) + " has no member disk: give the entry's model and serial");
    return true;
}

// The file's faults of a controller, by function: a delay, then an error, for every such request the controller's
// port is sent, whichever of its devices carries it.
bool readFaults(const json& value, const std::string& place, int port, std::vector<SimFault>* faults,
                std::string& error) {
    if (!simJsonCheckArray(value, place, error)) return false;
    std::set<uint64_t> functions;
    for (size_t i = 0; i < value.size(); ++i) {
        std::string at = simJsonPlace(place, i);
        const json& item = value[i];
        if (!simJsonCheckObject(item, at, {"function", "delayMs", "error"}, error)) return false;
        uint64_t function = 0, delay = 0, code = 0;
        if (!simJsonUnsigned(item, at, "function", 0xFFFFFFFFu, true, &function, error) ||
            !simJsonUnsigned(item, at, "delayMs", 60000, false, &delay, error) ||
            !simJsonUnsigned(item, at, "error", 0xFFFFFFFFu, false, &code, error))
            return false;
        if (!functions.insert(function).second)
            return simJsonFail(error, simJsonPlace(at, "function"),
                               "function " + std::to_string(function) + " is given twice");
        faults->push_back(simXideFault(port, uint32_t(function), uint32_t(code), uint32_t(delay)));
    }
    return true;
}

bool loadXideControllers(const json& section, SimMachine& machine, std::string& error) {
    if (!simJsonCheckArray(section, "xideControllers", error)) return false;
    std::vector<std::pair<int, SimXideDescription>> drivers;
    std::vector<SimFault> faults;
    std::set<uint64_t> ports;
    for (size_t i = 0; i < section.size(); ++i) {
        const json& item = section[i];
        std::string place = simJsonPlace("xideControllers", i);
        if (!simJsonCheckObject(item, place,
                                {"port", "controller", "members", "logicalDrives", "spares", "spareListMarker",
                                 "reportedSpareCount", "faults"},
                                error))
            return false;
        uint64_t port = 0;
        if (!simJsonUnsigned(item, place, "port", 255, true, &port, error)) return false;
        bool mapped = false;
        for (const SimPortEntry& entry : machine.hardwareMap) mapped = mapped || uint64_t(entry.port) == port;
        if (!mapped)
            return simJsonFail(error, simJsonPlace(place, "port"),
                               "port " + std::to_string(port) + " has no scsiPorts entry");
        if (!ports.insert(port).second)
            return simJsonFail(error, simJsonPlace(place, "port"),
                               "port " + std::to_string(port) + " has two XIDE drivers");
        if (std::dynamic_pointer_cast<SimCsmiController>(simFindDevice(machine, simCsmiPortPath(int(port)))))
            return simJsonFail(error, simJsonPlace(place, "port"),
                               "port " + std::to_string(port) + " is a CSMI controller");

        SimXideDescription d;
        if (!simLoadXideDescription(item, place, machine, &d, error)) return false;
        if (item.contains("faults") &&
            !readFaults(item["faults"], simJsonPlace(place, "faults"), int(port), &faults, error))
            return false;
        drivers.emplace_back(int(port), std::move(d));
    }
    for (auto& [port, description] : drivers) simAddXideDriver(machine, port, std::move(description));
    for (SimFault& fault : faults) simArmFault(machine, std::move(fault));
    return true;
}

}  // namespace

void simAddXideSection(SimDeviceKinds& kinds) { kinds.sections["xideControllers"] = loadXideControllers; }

bool simLoadXideLogicalDrive(const json& item, const std::string& place, const SimXideDescription& d,
                             SimXideLogicalDrive* drive, std::string& error) {
    uint64_t stripe = drive->stripe, size = drive->size, reported = 0;
    if (!readWord(item, place, "level", kLevels, &drive->level, error) ||
        !readWord(item, place, "state", kXideDriveStates, &drive->state, error) ||
        !simJsonUnsigned(item, place, "stripe", 0xFFFFFFFFu, false, &stripe, error) ||
        !simJsonUnsigned(item, place, "size", 0xFFFFFFFFu, false, &size, error))
        return false;
    drive->stripe = uint32_t(stripe);
    drive->size = uint32_t(size);
    if (item.contains("reportedMemberCount")) {
        if (!simJsonUnsigned(item, place, "reportedMemberCount", 0xFFFFFFFFu, true, &reported, error)) return false;
        drive->reportedMemberCount = uint32_t(reported);
    }
    if (item.contains("members")) {
        std::string at = simJsonPlace(place, "members");
        if (!simJsonCheckArray(item["members"], at, error)) return false;
        if (item["members"].size() > 4) return simJsonFail(error, at, "a logical drive has room for 4 members");
        for (size_t m = 0; m < item["members"].size(); ++m) {
            SimXideEntry entry;
            if (!readEntry(item["members"][m], simJsonPlace(at, m), true, d, &entry, error)) return false;
            drive->members.push_back(entry);
        }
    }
    return true;
}

bool simLoadXideDescription(const json& item, const std::string& place, const SimMachine& machine,
                            SimXideDescription* out, std::string& error) {
    SimXideDescription& d = *out;
    if (item.contains("controller")) {
        std::string at = simJsonPlace(place, "controller");
        const json& c = item["controller"];
        if (!simJsonCheckObject(c, at, {"valid", "pciBus", "pciDevice", "pciFunction", "pciId"}, error)) return false;
        if (!simJsonBool(c, at, "valid", &d.info.valid, error)) return false;
        uint64_t bus = 0, device = 0, function = 0, pciId = d.info.pciId;
        if (!simJsonUnsigned(c, at, "pciBus", 255, false, &bus, error) ||
            !simJsonUnsigned(c, at, "pciDevice", 31, false, &device, error) ||
            !simJsonUnsigned(c, at, "pciFunction", 7, false, &function, error) ||
            !simJsonUnsigned(c, at, "pciId", 0xFFFFFFFFu, false, &pciId, error))
            return false;
        d.info.pciBus = uint8_t(bus);
        d.info.pciDevice = uint8_t(device);
        d.info.pciFunction = uint8_t(function);
        d.info.pciId = uint32_t(pciId);
    }
    if (item.contains("members")) {
        std::string at = simJsonPlace(place, "members");
        if (!simJsonCheckArray(item["members"], at, error)) return false;
        for (size_t m = 0; m < item["members"].size(); ++m) {
            std::string mp = simJsonPlace(at, m);
            const json& member = item["members"][m];
            if (!simJsonCheckObject(member, mp, {"device", "disk"}, error)) return false;
            uint64_t device = 0;
            if (!simJsonUnsigned(member, mp, "device", kSimXideDevices - 1, true, &device, error)) return false;
            if (d.members[device])
                return simJsonFail(error, simJsonPlace(mp, "device"),
                                   "device " + std::to_string(device) + " is given twice");
            if (!member.contains("disk")) return simJsonFail(error, simJsonPlace(mp, "disk"), "missing");
            if (!simLoadAtaDiskReference(member["disk"], simJsonPlace(mp, "disk"), machine, &d.members[device], error))
                return false;
        }
    }
    if (item.contains("logicalDrives")) {
        std::string at = simJsonPlace(place, "logicalDrives");
        if (!simJsonCheckArray(item["logicalDrives"], at, error)) return false;
        for (size_t l = 0; l < item["logicalDrives"].size(); ++l) {
            std::string lp = simJsonPlace(at, l);
            const json& drive = item["logicalDrives"][l];
            if (!simJsonCheckObject(
                    drive, lp, {"index", "level", "stripe", "size", "state", "members", "reportedMemberCount"}, error))
                return false;
            uint64_t index = 0;
            if (!simJsonUnsigned(drive, lp, "index", kSimXideLogicalDrives - 1, true, &index, error)) return false;
            if (d.logicalDrives.count(uint32_t(index)))
                return simJsonFail(error, simJsonPlace(lp, "index"),
                                   "logical drive " + std::to_string(index) + " is given twice");
            SimXideLogicalDrive parsed;
            if (!simLoadXideLogicalDrive(drive, lp, d, &parsed, error)) return false;
            d.logicalDrives[uint32_t(index)] = parsed;
        }
    }
    if (item.contains("spares")) {
        std::string at = simJsonPlace(place, "spares");
        if (!simJsonCheckArray(item["spares"], at, error)) return false;
        if (item["spares"].size() > 8) return simJsonFail(error, at, "the spare list has room for 8 entries");
        for (size_t s = 0; s < item["spares"].size(); ++s) {
            SimXideEntry entry;
            if (!readEntry(item["spares"][s], simJsonPlace(at, s), false, d, &entry, error)) return false;
            d.spares.push_back(entry);
        }
    }
    uint64_t marker = d.spareListMarker, reported = 0;
    if (!simJsonUnsigned(item, place, "spareListMarker", 0xFFFFFFFFu, false, &marker, error)) return false;
    d.spareListMarker = uint32_t(marker);
    if (item.contains("reportedSpareCount")) {
        if (!simJsonUnsigned(item, place, "reportedSpareCount", 0xFFFFFFFFu, true, &reported, error)) return false;
        d.reportedSpareCount = uint32_t(reported);
    }
    return true;
}

std::string simXideFaultName(int port, uint32_t function) {
    return "xide port " + std::to_string(port) + " function " + std::to_string(function);
}

SimFault simXideFault(int port, uint32_t function, uint32_t windowsError, uint32_t delayMs) {
    SimFault fault;
    fault.name = simXideFaultName(port, function);
    fault.code = kIoctlScsiPassThroughDirect;
    fault.port = port;
    fault.function = function;
    fault.windowsError = windowsError;
    fault.delayMs = delayMs;
    return fault;
}
