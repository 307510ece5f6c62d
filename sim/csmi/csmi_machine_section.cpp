// The "csmiControllers" section of a machine file (docs/csmi.md): strict, so that a mistake in a machine file is
// refused with its place rather than silently giving another machine.
#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "ata/ata_disk_model.h"
#include "csmi/csmi_controller.h"
#include "csmi/csmi_kind.h"
#include "machine/hex_text.h"
#include "machine/machine_file.h"
#include "csmi/csmi_offsets.h"

namespace {

using nlohmann::json;

// Where a value is in the file, with the message to fill: the shared helpers' place and error together.
struct Place {
    std::string path;
    std::string* error;
    bool fail(const std::string& message) const { return simJsonFail(*error, path, message); }
    Place key(const std::string& name) const { return {simJsonPlace(path, name.c_str()), error}; }
    Place index(size_t i) const { return {simJsonPlace(path, i), error}; }
};

template <typename T>
bool readField(const json& object, const Place& at, const char* name, T& out,
               uint64_t max = std::numeric_limits<T>::max()) {
    if (!object.contains(name)) return true;
    uint64_t value = 0;
    if (!simJsonNumber(object[name], at.key(name).path, max, &value, *at.key(name).error)) return false;
    out = T(value);
    return true;
}

bool readText(const json& object, const Place& at, const char* name, size_t width, std::string& out) {
    return simJsonText(object, at.path, name, width, false, &out, *at.error);
}

template <size_t N>
bool readRevisions(const json& object, const Place& at, const char* name, std::array<uint16_t, N>& out) {
    if (!object.contains(name)) return true;
    const json& value = object[name];
    Place place = at.key(name);
    if (!value.is_array() || value.size() != N)
        return place.fail("expected an array of " + std::to_string(N) + " numbers");
    for (size_t i = 0; i < N; ++i) {
        uint64_t number = 0;
        if (!simJsonNumber(value[i], place.index(i).path, 0xFFFF, &number, *place.index(i).error)) return false;
        out[i] = uint16_t(number);
    }
    return true;
}

// A SAS address is written as 16 hexadecimal digits, most significant byte first, as drivers report it.
bool readSasAddress(const json& object, const Place& at, const char* name, std::array<uint8_t, 8>& out) {
    if (!object.contains(name)) return true;
    const json& value = object[name];
    Place place = at.key(name);
    std::string text = value.is_string() ? value.get<std::string>() : std::string();
    if (text.size() == 18 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0)) text = text.substr(2);
    if (text.size() != 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return place.fail("expected 16 hexadecimal digits");
    }
    std::vector<uint8_t> bytes;
    char bad = 0;
    parseHexBytes(text, &bytes, &bad);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return true;
}

bool readSasAddress(const json& object, const Place& at, const char* name, std::optional<std::array<uint8_t, 8>>& out) {
    if (!object.contains(name)) return true;
    std::array<uint8_t, 8> address{};
    if (!readSasAddress(object, at, name, address)) return false;
    out = address;
    return true;
}

template <typename T, size_t N>
bool readNamed(const json& object, const Place& at, const char* name, const SimJsonName (&names)[N], T& out) {
    uint64_t number = 0;
    if (!object.contains(name)) return true;
    if (!simJsonName(object, at.path, name, names, std::numeric_limits<T>::max(), false, &number, *at.error))
        return false;
    out = T(number);
    return true;
}

constexpr SimJsonName kDeviceTypes[] = {{"none", kSimCsmiDeviceNone},
                                        {"endDevice", kSimCsmiDeviceEnd},
                                        {"edgeExpander", kSimCsmiDeviceEdgeExpander},
                                        {"fanoutExpander", kSimCsmiDeviceFanoutExpander}};
constexpr SimJsonName kProtocols[] = {
    {"sata", kSimCsmiProtocolSata}, {"smp", kSimCsmiProtocolSmp}, {"stp", kSimCsmiProtocolStp}, {"ssp", kSimCsmiProtocolSsp}};
constexpr SimJsonName kLinkRates[] = {{"1.5", kSimCsmiLinkRate1_5}, {"3.0", kSimCsmiLinkRate3_0}, {"6.0", kSimCsmiLinkRate6_0}};
constexpr SimJsonName kControllerStates[] = {{"good", kSimCsmiControllerGood},
                                             {"failed", kSimCsmiControllerFailed},
                                             {"offline", kSimCsmiControllerOffline},
                                             {"powerOff", kSimCsmiControllerPowerOff}};
constexpr SimJsonName kRequests[] = {{"GET_DRIVER_INFO", kSimCsmiGetDriverInfo},
                                     {"GET_CNTLR_CONFIG", kSimCsmiGetCntlrConfig},
                                     {"GET_CNTLR_STATUS", kSimCsmiGetCntlrStatus},
                                     {"FIRMWARE_DOWNLOAD", kSimCsmiFirmwareDownload},
                                     {"GET_RAID_INFO", kSimCsmiGetRaidInfo},
                                     {"GET_RAID_CONFIG", kSimCsmiGetRaidConfig},
                                     {"GET_RAID_FEATURES", kSimCsmiGetRaidFeatures},
                                     {"SET_RAID_CONTROL", kSimCsmiSetRaidControl},
                                     {"GET_RAID_ELEMENT", kSimCsmiGetRaidElement},
                                     {"SET_RAID_OPERATION", kSimCsmiSetRaidOperation},
                                     {"GET_PHY_INFO", kSimCsmiGetPhyInfo},
                                     {"SET_PHY_INFO", kSimCsmiSetPhyInfo},
                                     {"GET_LINK_ERRORS", kSimCsmiGetLinkErrors},
                                     {"SMP_PASSTHRU", kSimCsmiSmpPassthru},
                                     {"SSP_PASSTHRU", kSimCsmiSspPassthru},
                                     {"STP_PASSTHRU", kSimCsmiStpPassthru},
                                     {"GET_SATA_SIGNATURE", kSimCsmiGetSataSignature},
                                     {"GET_SCSI_ADDRESS", kSimCsmiGetScsiAddress},
                                     {"GET_DEVICE_ADDRESS", kSimCsmiGetDeviceAddress},
                                     {"TASK_MANAGEMENT", kSimCsmiTaskManagement},
                                     {"GET_CONNECTOR_INFO", kSimCsmiGetConnectorInfo},
                                     {"GET_LOCATION", kSimCsmiGetLocation}};

constexpr SimJsonName kBusTypes[] = {{"scsi", 1}, {"atapi", 2}, {"ata", 3}, {"raid", 8}, {"sata", 11}, {"sas", 10}};

// Protocols: an array of names, or the bit mask as a number.
bool readProtocols(const json& object, const Place& at, const char* name, uint8_t& out) {
    if (!object.contains(name)) return true;
    const json& value = object[name];
    if (!value.is_array()) return readField(object, at, name, out);
    uint8_t mask = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        uint64_t bit = 0;
        if (!simJsonNameValue(value[i], at.key(name).index(i).path, kProtocols, kSimJsonNamesOnly, &bit, *at.error))
            return false;
        mask |= uint8_t(bit);
    }
    out = mask;
    return true;
}

bool readDriverInfo(const json& j, const Place& at, SimCsmiDriverInfo& info) {
    return simJsonCheckObject(j, at.path, {"name", "description", "revision", "csmiRevision"}, *at.error) &&
           readText(j, at, "name", kSimCsmiDriverTextSize, info.name) &&
           readText(j, at, "description", kSimCsmiDriverTextSize, info.description) &&
           readRevisions(j, at, "revision", info.revision) && readRevisions(j, at, "csmiRevision", info.csmiRevision);
}

bool readConfig(const json& j, const Place& at, SimCsmiConfig& c) {
    if (!simJsonCheckObject(j, at.path,
                            {"baseIoAddress", "baseMemoryAddress", "boardId", "slot", "controllerClass", "busType",
                             "pci", "serialNumber", "revision", "biosRevision", "controllerFlags"},
                            *at.error)) {
        return false;
    }
    if (!(readField(j, at, "baseIoAddress", c.baseIoAddress) &&
          readField(j, at, "baseMemoryAddress", c.baseMemoryAddress) && readField(j, at, "boardId", c.boardId) &&
          readField(j, at, "slot", c.slotNumber) && readField(j, at, "controllerClass", c.controllerClass) &&
          readField(j, at, "busType", c.ioBusType) &&
          readText(j, at, "serialNumber", kSimCsmiConfigSerialNumberSize, c.serialNumber) &&
          readRevisions(j, at, "revision", c.revision) && readRevisions(j, at, "biosRevision", c.biosRevision) &&
          readField(j, at, "controllerFlags", c.controllerFlags))) {
        return false;
    }
    if (j.contains("pci")) {
        const json& pci = j["pci"];
        Place place = at.key("pci");
        if (!(simJsonCheckObject(pci, place.path, {"bus", "device", "function"}, *place.error) &&
              readField(pci, place, "bus", c.pciBus) && readField(pci, place, "device", c.pciDevice, 31) &&
              readField(pci, place, "function", c.pciFunction, 7))) {
            return false;
        }
    }
    return true;
}

bool readStatus(const json& j, const Place& at, SimCsmiStatus& s) {
    return simJsonCheckObject(j, at.path, {"status", "offlineReason"}, *at.error) &&
           readNamed(j, at, "status", kControllerStates, s.status) &&
           readField(j, at, "offlineReason", s.offlineReason);
}

// The ATA disk behind a phy: the name of one of the machine's "ataDisks", or one described in place.
bool readPhyDisk(const json& j, const Place& at, const SimMachine& machine, SimCsmiPhy& phy) {
    if (!j.contains("disk")) return true;
    std::shared_ptr<SimAtaDisk> disk;
    if (!simLoadAtaDiskReference(j["disk"], at.key("disk").path, machine, &disk, *at.error)) return false;
    phy.ata = simAtaDiskStpResponder(disk);
    return true;
}

bool readPhy(const json& j, const Place& at, const SimMachine& machine, SimCsmiPhy& phy) {
    return simJsonCheckObject(j, at.path,
                              {"portId", "linkRate", "changeCount", "deviceType", "initiatorProtocols",
                               "targetProtocols", "sasAddress", "phyIdentifier", "disk"},
                              *at.error) &&
           readPhyDisk(j, at, machine, phy) && readField(j, at, "portId", phy.portIdentifier) &&
           readNamed(j, at, "linkRate", kLinkRates, phy.negotiatedLinkRate) &&
           readField(j, at, "changeCount", phy.changeCount) &&
           readNamed(j, at, "deviceType", kDeviceTypes, phy.deviceType) &&
           readProtocols(j, at, "initiatorProtocols", phy.initiatorProtocols) &&
           readProtocols(j, at, "targetProtocols", phy.targetProtocols) &&
           readSasAddress(j, at, "sasAddress", phy.sasAddress) && readField(j, at, "phyIdentifier", phy.phyIdentifier);
}

constexpr SimJsonName kDriveCountCodes[] = {{"tooBig", kSimCsmiDriveCountTooBig},
                                            {"suppressed", kSimCsmiDriveCountSuppressed}};

bool readRaidSet(const json& js, const Place& setAt, uint32_t defaultIndex, SimCsmiRaidSet& set) {
    set.index = defaultIndex;
    if (!(simJsonCheckObject(
              js, setAt.path,
              {"index", "capacityMb", "stripeSizeKb", "raidType", "status", "information", "driveCount", "drives"},
              *setAt.error) &&
          readField(js, setAt, "index", set.index) && readField(js, setAt, "capacityMb", set.capacityMb) &&
          readField(js, setAt, "stripeSizeKb", set.stripeSizeKb) && readField(js, setAt, "raidType", set.raidType) &&
          readField(js, setAt, "status", set.status) && readField(js, setAt, "information", set.information))) {
        return false;
    }
    if (js.contains("driveCount")) {
        uint8_t code = 0;
        if (!readNamed(js, setAt, "driveCount", kDriveCountCodes, code)) return false;
        set.driveCountCode = code;
    }
    if (js.contains("drives")) {
        Place drivesAt = setAt.key("drives");
        if (!js["drives"].is_array()) return drivesAt.fail("expected an array");
        for (size_t d = 0; d < js["drives"].size(); ++d) {
            const json& jd = js["drives"][d];
            Place driveAt = drivesAt.index(d);
            SimCsmiRaidDrive drive;
            if (!(simJsonCheckObject(jd, driveAt.path,
                                     {"model", "firmware", "serialNumber", "sasAddress", "status", "usage"},
                                     *driveAt.error) &&
                  readText(jd, driveAt, "model", kSimCsmiRaidDriveModelSize, drive.model) &&
                  readText(jd, driveAt, "firmware", kSimCsmiRaidDriveFirmwareSize, drive.firmware) &&
                  readText(jd, driveAt, "serialNumber", kSimCsmiRaidDriveSerialNumberSize, drive.serialNumber) &&
                  readSasAddress(jd, driveAt, "sasAddress", drive.sasAddress) &&
                  readField(jd, driveAt, "status", drive.status, 5) &&
                  readField(jd, driveAt, "usage", drive.usage, 3))) {
                return false;
            }
            set.drives.push_back(drive);
        }
    }
    return true;
}

bool readRaid(const json& j, const Place& at, SimCsmiRaid& raid) {
    if (!(simJsonCheckObject(j, at.path, {"maxDrivesPerSet", "maxRaidSets", "maxRaidTypes", "numRaidSets", "sets"},
                             *at.error) &&
          readField(j, at, "maxDrivesPerSet", raid.maxDrivesPerSet) &&
          readField(j, at, "maxRaidSets", raid.maxRaidSets) && readField(j, at, "maxRaidTypes", raid.maxRaidTypes))) {
        return false;
    }
    if (j.contains("numRaidSets")) {
        uint32_t count = 0;
        if (!readField(j, at, "numRaidSets", count)) return false;
        raid.reportedSetCount = count;
    }
    if (!j.contains("sets")) return true;
    Place setsAt = at.key("sets");
    if (!j["sets"].is_array()) return setsAt.fail("expected an array");
    for (size_t s = 0; s < j["sets"].size(); ++s) {
        Place setAt = setsAt.index(s);
        SimCsmiRaidSet set;
        // Without an index a set follows the one before; indexes ascend so that a listing reads as the driver's.
        uint32_t next = raid.sets.empty() ? 0 : raid.sets.back().index + 1;
        if (!readRaidSet(j["sets"][s], setAt, next, set)) return false;
        if (!raid.sets.empty() && set.index <= raid.sets.back().index)
            return setAt.key("index").fail("indexes must ascend: " + std::to_string(set.index) + " follows " +
                                           std::to_string(raid.sets.back().index));
        raid.sets.push_back(std::move(set));
    }
    return true;
}

bool readFailures(const json& j, const Place& at, std::map<uint32_t, SimCsmiFailure>& failures) {
    if (!j.is_array()) return at.fail("expected an array");
    for (size_t i = 0; i < j.size(); ++i) {
        const json& jf = j[i];
        Place place = at.index(i);
        if (!simJsonCheckObject(jf, place.path, {"request", "windowsError", "csmiReturnCode"}, *place.error))
            return false;
        if (!jf.contains("request")) return place.key("request").fail("missing");
        uint32_t code = 0;
        if (!readNamed(jf, place, "request", kRequests, code)) return false;
        if (simCsmiSignatureFor(code) == nullptr)
            return place.key("request").fail(std::to_string(code) + " is no CSMI control code");
        SimCsmiFailure failure;
        if (!(readField(jf, place, "windowsError", failure.windowsError) &&
              readField(jf, place, "csmiReturnCode", failure.csmiReturnCode))) {
            return false;
        }
        if ((failure.windowsError == 0) == (failure.csmiReturnCode == 0)) {
            return place.fail("needs exactly one non-zero \"windowsError\" or \"csmiReturnCode\"");
        }
        if (failures.count(code) != 0) return place.key("request").fail("this request already has a failure");
        failures[code] = failure;
    }
    return true;
}

struct ParsedController {
    int port = 0;
    SimCsmiDescription description;
    bool hasDriverName = true;
    std::string driverName;
};

bool readController(const json& j, const Place& at, const SimMachine& machine, ParsedController& out) {
    if (!simJsonCheckObject(j, at.path,
                            {"port", "driverName", "driverInfo", "config", "status", "phyCount", "phys", "raid",
                             "failures", "openError", "adapterBusType"},
                            *at.error)) {
        return false;
    }
    if (!j.contains("port")) return at.key("port").fail("missing");
    uint64_t port = 0;
    if (!simJsonNumber(j["port"], at.key("port").path, 255, &port, *at.key("port").error)) return false;
    out.port = int(port);
    SimCsmiDescription& d = out.description;
    if (j.contains("driverInfo") && !readDriverInfo(j["driverInfo"], at.key("driverInfo"), d.driverInfo)) return false;
    if (j.contains("config") && !readConfig(j["config"], at.key("config"), d.config)) return false;
    if (j.contains("status") && !readStatus(j["status"], at.key("status"), d.status)) return false;
    if (j.contains("raid") && !readRaid(j["raid"], at.key("raid"), d.raid)) return false;
    if (j.contains("failures") && !readFailures(j["failures"], at.key("failures"), d.failures)) return false;
    if (!readField(j, at, "openError", d.openError)) return false;
    if (j.contains("adapterBusType")) {
        uint8_t busType = 0;
        if (!readNamed(j, at, "adapterBusType", kBusTypes, busType)) return false;
        d.adapterBusType = busType;
    }
    if (j.contains("phys")) {
        Place physAt = at.key("phys");
        if (!j["phys"].is_array()) return physAt.fail("expected an array");
        if (j["phys"].size() > 255) return physAt.fail("more than 255 phys");
        for (size_t i = 0; i < j["phys"].size(); ++i) {
            SimCsmiPhy phy;
            if (!readPhy(j["phys"][i], physAt.index(i), machine, phy)) return false;
            d.phys.push_back(phy);
        }
    }
    if (j.contains("phyCount")) {
        uint8_t count = 0;
        if (!readField(j, at, "phyCount", count)) return false;
        d.reportedPhyCount = count;
    }
    out.driverName = d.driverInfo.name;
    if (j.contains("driverName")) {
        const json& name = j["driverName"];
        if (name.is_null()) {
            out.hasDriverName = false;
        } else if (name.is_string()) {
            out.driverName = name.get<std::string>();
        } else {
            return at.key("driverName").fail("expected a string or null");
        }
    }
    return true;
}

}  // namespace

bool simLoadCsmiRaidSet(const nlohmann::json& value, const std::string& place, uint32_t index, SimCsmiRaidSet* out,
                        std::string& error) {
    SimCsmiRaidSet set;
    if (!readRaidSet(value, Place{place, &error}, index, set)) return false;
    *out = std::move(set);
    return true;
}

bool simLoadCsmiControllers(const nlohmann::json& section, SimMachine& machine, std::string& error) {
    Place at{"csmiControllers", &error};
    if (!section.is_array()) return at.fail("expected an array");
    std::vector<ParsedController> parsed;
    std::set<int> ports;
    for (size_t i = 0; i < section.size(); ++i) {
        ParsedController controller;
        if (!readController(section[i], at.index(i), machine, controller)) return false;
        std::string path = simUpperPath(simCsmiPortPath(controller.port));
        bool mapped = false;
        for (const SimPortEntry& entry : machine.hardwareMap) mapped = mapped || entry.port == controller.port;
        if (!ports.insert(controller.port).second || machine.devices.count(path) != 0 || mapped) {
            return at.index(i).key("port").fail("port " + std::to_string(controller.port) + " already has a device");
        }
        parsed.push_back(std::move(controller));
    }
    // Nothing is added until the whole section is known to be right.
    for (ParsedController& controller : parsed) {
        for (const auto& [code, failure] : controller.description.failures)
            simArmFault(machine, simCsmiFailureFault(controller.port, code, failure));
        controller.description.failures.clear();
        simAddCsmiController(machine, controller.port, std::move(controller.description),
                             controller.hasDriverName ? controller.driverName.c_str() : nullptr);
    }
    return true;
}

void simAddCsmiSection(SimDeviceKinds& kinds) { kinds.sections["csmiControllers"] = simLoadCsmiControllers; }
