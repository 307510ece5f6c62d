// The "ataDisks" section of a machine file and the disk descriptions that physical drives and CSMI phys use
// (docs/machine-file.md).
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "ata/ata_disk_model.h"
#include "ata/ata_kind.h"
#include "machine/bounded_file.h"
#include "machine/machine_file.h"

namespace {

using nlohmann::json;

// A log is 1 to 65535 pages of 512 bytes; IDENTIFY data is 512 bytes.
constexpr uint64_t kLogMaxBytes = 65535ull * 512;
constexpr uint64_t kIdentifyBytes = 512;

// Raw bytes: "hex" digits or a "file" (relative to the machine file's directory, a regular file of at most maxBytes),
// exactly one.
bool readBytes(const json& object, const std::string& place, const char* hexField, const char* fileField,
               const std::string& directory, uint64_t maxBytes, std::vector<uint8_t>* bytes, std::string& error) {
    bool hex = object.contains(hexField), file = object.contains(fileField);
    if (hex && file)
        return simJsonFail(error, place, std::string("give \"") + hexField + "\" or \"" + fileField + "\", not both");
    if (hex) return simJsonHexBytes(object[hexField], simJsonPlace(place, hexField), bytes, error);
    std::string name;
    if (!simJsonString(object, place, fileField, true, &name, error)) return false;
    std::filesystem::path path(name);
    if (path.is_relative() && !directory.empty()) path = std::filesystem::path(directory) / path;
    std::string why;
    if (!simReadBoundedFile(path.string(), maxBytes, bytes, &why))
        return simJsonFail(error, simJsonPlace(place, fileField), why);
    return true;
}

bool readText(const json& object, const std::string& place, const char* field, size_t width, std::string* out,
              std::string& error) {
    return simJsonText(object, place, field, width, false, out, error);
}

// {"supported": n or null, "selected": n or null}
bool readModes(const json& object, const std::string& place, const char* field, int highest, int* supported,
               int* selected, std::string& error) {
    if (!object.contains(field)) return true;
    const json& modes = object[field];
    std::string at = simJsonPlace(place, field);
    if (!simJsonCheckObject(modes, at, {"supported", "selected"}, error)) return false;
    for (auto [name, target] : {std::pair<const char*, int*>{"supported", supported}, {"selected", selected}}) {
        if (!modes.contains(name)) continue;
        if (modes[name].is_null()) {
            *target = -1;
            continue;
        }
        uint64_t mode = 0;
        if (!simJsonUnsigned(modes, at, name, uint64_t(highest), true, &mode, error)) return false;
        *target = int(mode);
    }
    if (*selected > *supported)
        return simJsonFail(error, simJsonPlace(at, "selected"),
                           "mode " + std::to_string(*selected) + " is not supported");
    return true;
}

bool readIdentity(const json& j, const std::string& place, SimAtaIdentity& id, std::string& error) {
    if (!readText(j, place, "model", 40, &id.model, error) || !readText(j, place, "serial", 20, &id.serial, error) ||
        !readText(j, place, "firmware", 8, &id.firmware, error))
        return false;
    uint64_t number = id.sectors28;
    if (!simJsonUnsigned(j, place, "sectors28", 0x0FFFFFFF, false, &number, error)) return false;
    id.sectors28 = uint32_t(number);
    if (j.contains("sectors48")) {
        if (!simJsonUnsigned(j, place, "sectors48", 0xFFFFFFFFFFFFull, true, &number, error)) return false;
        id.sectors48 = number;
    }
    if (j.contains("transport")) {
        const json& transport = j["transport"];
        if (transport == "serial")
            id.serialTransport = true;
        else if (transport == "parallel")
            id.serialTransport = false;
        else
            return simJsonFail(error, simJsonPlace(place, "transport"), "expected \"parallel\" or \"serial\"");
    }
    if (j.contains("sataSpeeds")) {
        std::string at = simJsonPlace(place, "sataSpeeds");
        if (!id.serialTransport) return simJsonFail(error, at, "a parallel disk has no serial speeds");
        if (!simJsonCheckArray(j["sataSpeeds"], at, error)) return false;
        id.sataSpeeds = 0;
        for (size_t i = 0; i < j["sataSpeeds"].size(); ++i) {
            const json& speed = j["sataSpeeds"][i];
            if (speed == "1.5")
                id.sataSpeeds |= 0x2;
            else if (speed == "3.0")
                id.sataSpeeds |= 0x4;
            else if (speed == "6.0")
                id.sataSpeeds |= 0x8;
            else
                return simJsonFail(error, simJsonPlace(at, i), "expected \"1.5\", \"3.0\" or \"6.0\"");
        }
    } else if (id.serialTransport && id.sataSpeeds == 0) {
        id.sataSpeeds = 0x6;
    }
    if (j.contains("cable80") && id.serialTransport)
        return simJsonFail(error, simJsonPlace(place, "cable80"), "a serial disk has no cable to detect");
    if (!simJsonBool(j, place, "cable80", &id.cable80, error)) return false;
    if (j.contains("rotationRate")) {
        std::string at = simJsonPlace(place, "rotationRate");
        if (j["rotationRate"] == "ssd") {
            id.rotationRate = 1;
        } else {
            if (!simJsonUnsigned(j, place, "rotationRate", 0xFFFE, true, &number, error)) return false;
            if (number >= 2 && number <= 0x400)
                return simJsonFail(error, at, std::to_string(number) + " is a reserved value (0, 1 or 1025 to 65534)");
            id.rotationRate = uint16_t(number);
        }
    }
    number = uint64_t(id.pioMode);
    if (!simJsonUnsigned(j, place, "pio", 4, false, &number, error)) return false;
    id.pioMode = int(number);
    if (!readModes(j, place, "mwdma", 2, &id.mwdmaSupported, &id.mwdmaSelected, error) ||
        !readModes(j, place, "udma", 6, &id.udmaSupported, &id.udmaSelected, error))
        return false;
    if (id.mwdmaSelected >= 0 && id.udmaSelected >= 0)
        return simJsonFail(error, simJsonPlace(place, "mwdma.selected"),
                           "a disk runs one DMA mode, and udma has one selected");
    return true;
}

bool readSmart(const json& j, const std::string& place, SimSmart& smart, std::string& error) {
    auto verdictOf = [&](const json& value, const std::string& at) {
        uint64_t verdict = 0;
        if (!simJsonNameValue(value, at, kSimSmartVerdicts, kSimJsonNamesOnly, &verdict, error)) return false;
        smart.verdict = SimSmartVerdict(verdict);
        return true;
    };
    if (j.is_string()) return verdictOf(j, place);
    if (!simJsonCheckObject(j, place, {"verdict", "error", "csmiReturnCode"}, error)) return false;
    if (!j.contains("verdict")) return simJsonFail(error, simJsonPlace(place, "verdict"), "missing");
    if (!verdictOf(j["verdict"], simJsonPlace(place, "verdict"))) return false;
    if ((j.contains("error") || j.contains("csmiReturnCode")) && smart.verdict != SimSmartVerdict::failing)
        return simJsonFail(error, place, "an error is given only with the verdict \"failing\"");
    uint64_t number = smart.windowsError;
    if (!simJsonUnsigned(j, place, "error", 0xFFFFFFFFu, false, &number, error)) return false;
    if (number == 0)
        return simJsonFail(error, simJsonPlace(place, "error"), "a failing request needs a non-zero error");
    smart.windowsError = uint32_t(number);
    number = smart.csmiReturnCode;
    if (!simJsonUnsigned(j, place, "csmiReturnCode", 0xFFFFFFFFu, false, &number, error)) return false;
    if (number == 0)
        return simJsonFail(error, simJsonPlace(place, "csmiReturnCode"), "a failing request needs a non-zero code");
    smart.csmiReturnCode = uint32_t(number);
    return true;
}

bool readLogs(const json& j, const std::string& place, const std::string& directory,
              std::map<uint8_t, std::vector<uint8_t>>& logs, std::string& error) {
    if (!simJsonCheckArray(j, place, error)) return false;
    for (size_t i = 0; i < j.size(); ++i) {
        std::string at = simJsonPlace(place, i);
        if (!simJsonCheckObject(j[i], at, {"address", "hex", "file"}, error)) return false;
        uint64_t address = 0;
        if (!simJsonUnsigned(j[i], at, "address", 255, true, &address, error)) return false;
        std::vector<uint8_t> bytes;
        if (!readBytes(j[i], at, "hex", "file", directory, kLogMaxBytes, &bytes, error)) return false;
        if (bytes.empty() || bytes.size() % 512 != 0 || bytes.size() > kLogMaxBytes)
            return simJsonFail(
                error, at,
                "a log of " + std::to_string(bytes.size()) + " bytes; a log is 1 to 65535 pages of 512 bytes");
        if (!logs.emplace(uint8_t(address), std::move(bytes)).second)
            return simJsonFail(error, simJsonPlace(at, "address"),
                               "log " + std::to_string(address) + " is given twice");
    }
    return true;
}

bool loadAtaDisks(const json& section, SimMachine& machine, std::string& error) {
    if (!section.is_object()) return simJsonFail(error, "ataDisks", "expected an object of disks by name");
    std::map<std::string, std::shared_ptr<SimAtaDisk>> disks;
    for (auto it = section.begin(); it != section.end(); ++it) {
        SimAtaDiskDescription description;
        if (!simLoadAtaDisk(it.value(), simJsonPlace("ataDisks", it.key().c_str()), machine.fileDirectory, &description,
                            error))
            return false;
        description.name = it.key();
        disks[it.key()] = std::make_shared<SimAtaDisk>(std::move(description));
    }
    for (auto& [name, disk] : disks) machine.ataDisks[name] = disk;
    return true;
}

}  // namespace

void simAddAtaDiskSection(SimDeviceKinds& kinds) { kinds.sections["ataDisks"] = loadAtaDisks; }

bool simLoadAtaDisk(const json& j, const std::string& place, const std::string& directory, SimAtaDiskDescription* out,
                    std::string& error) {
    static const char* const kIdentityFields[] = {"model",        "serial",    "firmware",   "sectors28",
                                                  "sectors48",    "transport", "sataSpeeds", "cable80",
                                                  "rotationRate", "pio",       "mwdma",      "udma"};
    if (!simJsonCheckObject(
            j, place,
            {"model", "serial", "firmware", "sectors28", "sectors48", "transport", "sataSpeeds", "cable80",
             "rotationRate", "pio", "mwdma", "udma", "identifyHex", "identifyFile", "smart", "logs", "quirks"},
            error))
        return false;
    SimAtaDiskDescription d;
    if (j.contains("identifyHex") || j.contains("identifyFile")) {
        for (const char* field : kIdentityFields)
            if (j.contains(field))
                return simJsonFail(error, simJsonPlace(place, field),
                                   "the IDENTIFY data is given raw; no fields with it");
        std::vector<uint8_t> bytes;
        if (!readBytes(j, place, "identifyHex", "identifyFile", directory, kIdentifyBytes, &bytes, error)) return false;
        if (bytes.size() != 512)
            return simJsonFail(error, simJsonPlace(place, j.contains("identifyHex") ? "identifyHex" : "identifyFile"),
                               "IDENTIFY data of " + std::to_string(bytes.size()) + " bytes; it is 512");
        std::array<uint8_t, 512> raw{};
        std::copy(bytes.begin(), bytes.end(), raw.begin());
        d.rawIdentify = raw;
    } else if (!readIdentity(j, place, d.identity, error)) {
        return false;
    }
    if (j.contains("smart") && !readSmart(j["smart"], simJsonPlace(place, "smart"), d.smart, error)) return false;
    if (j.contains("logs") && !readLogs(j["logs"], simJsonPlace(place, "logs"), directory, d.logs, error)) return false;
    if (j.contains("quirks")) {
        const json& quirks = j["quirks"];
        std::string at = simJsonPlace(place, "quirks");
        if (!simJsonCheckObject(quirks, at, {"identifyNoData", "identifyClaimedSize"}, error)) return false;
        if (!simJsonBool(quirks, at, "identifyNoData", &d.identifyNoData, error)) return false;
        if (quirks.contains("identifyClaimedSize")) {
            if (d.identifyNoData)
                return simJsonFail(error, at, "give \"identifyNoData\" or \"identifyClaimedSize\", not both");
            uint64_t size = 0;
            if (!simJsonUnsigned(quirks, at, "identifyClaimedSize", 0xFFFFFFFFu, true, &size, error)) return false;
            d.identifyClaimedSize = uint32_t(size);
        }
    }
    *out = std::move(d);
    return true;
}

bool simLoadAtaDiskReference(const json& value, const std::string& place, const SimMachine& machine,
                             std::shared_ptr<SimAtaDisk>* out, std::string& error) {
    if (value.is_string()) {
        auto found = machine.ataDisks.find(value.get<std::string>());
        if (found == machine.ataDisks.end())
            return simJsonFail(error, place, "no disk \"" + value.get<std::string>() + "\" in ataDisks");
        *out = found->second;
        return true;
    }
    SimAtaDiskDescription description;
    if (!simLoadAtaDisk(value, place, machine.fileDirectory, &description, error)) return false;
    // A disk described in place has no name a fault could give (a script may plug many from one place): it makes
    // its own.
    *out = std::make_shared<SimAtaDisk>(std::move(description));
    return true;
}
