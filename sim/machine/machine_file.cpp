#include "machine/machine_file.h"

#include "machine/bounded_file.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "machine/device_kinds.h"
#include "machine/hex_text.h"
#include "machine/json_depth.h"
#include "platform/byte_order.h"

using nlohmann::json;

namespace {

const char* const kBuiltInSections[] = {"windows", "version", "scsiPorts", "physicalMemory", "pciSlots"};

constexpr SimJsonName kRegistryTypes[] = {
    {"REG_NONE", REG_NONE},           {"REG_SZ", REG_SZ},
    {"REG_EXPAND_SZ", REG_EXPAND_SZ}, {"REG_BINARY", REG_BINARY},
    {"REG_DWORD", REG_DWORD},         {"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {"REG_LINK", REG_LINK},           {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

bool readFile(const std::string& path, uint64_t maxBytes, std::vector<uint8_t>* bytes, std::string& error,
              const std::string& place) {
    std::string why;
    if (!simReadBoundedFile(path, maxBytes, bytes, &why)) return simJsonFail(error, place, why);
    return true;
}

// A window of physical memory read from a file: no more than reaches 4 GiB from its address, and no more than
// this (the support library's reads that the sub-service makes lie in the first megabyte).
constexpr uint64_t kPhysicalWindowFileMaxBytes = 16ull << 20;

bool loadWindows(const json& value, SimMachine& machine, std::string& error) {
    if (!simJsonCheckObject(value, "windows", {"major", "minor", "build"}, error)) return false;
    uint64_t major = 0, minor = 0, build = 0;
    if (!simJsonUnsigned(value, "windows", "major", 0xFF, true, &major, error) ||
        !simJsonUnsigned(value, "windows", "minor", 0xFF, true, &minor, error) ||
        !simJsonUnsigned(value, "windows", "build", 0xFFFF, false, &build, error))
        return false;
    machine.version = static_cast<DWORD>(major | (minor << 8) | (build << 16));
    return true;
}

bool loadVersion(const json& value, SimMachine& machine, std::string& error) {
    uint64_t version = 0;
    if (!simJsonNumber(value, "version", 0xFFFFFFFFu, &version, error)) return false;
    machine.version = DWORD(version);
    return true;
}

bool loadPorts(const json& value, SimMachine& machine, std::string& error) {
    if (!simJsonCheckArray(value, "scsiPorts", error)) return false;
    std::set<uint64_t> seen;
    for (size_t i = 0; i < value.size(); i++) {
        const json& item = value[i];
        std::string place = simJsonPlace("scsiPorts", i);
        if (!simJsonCheckObject(item, place, {"port", "driver", "ioAddress", "values"}, error)) return false;
        uint64_t port = 0;
        if (!simJsonUnsigned(item, place, "port", 255, true, &port, error)) return false;
        if (!seen.insert(port).second)
            return simJsonFail(error, simJsonPlace(place, "port"), "port " + std::to_string(port) + " is given twice");

        SimPortEntry& entry = simAddPort(machine, static_cast<int>(port), nullptr);
        if (item.contains("driver")) {
            const json& driver = item["driver"];
            std::string driverPlace = simJsonPlace(place, "driver");
            if (driver.is_string()) {
                std::string name = driver.get<std::string>();
                simSetPortValue(entry, "Driver", REG_SZ, name.c_str(), name.size() + 1);
            } else if (driver.is_object()) {
                SimRegistryValue raw;
                if (!simJsonRegistryValue(driver, driverPlace, false, &raw, error)) return false;
                simSetPortValue(entry, "Driver", raw.type, raw.data.data(), raw.data.size());
            } else if (!driver.is_null()) {
                return simJsonFail(error, driverPlace, "expected a string, null or a raw value object");
            }
        }
        uint64_t ioAddress = 0;
        if (item.contains("ioAddress")) {
            if (!simJsonUnsigned(item, place, "ioAddress", 0xFFFFFFFFu, true, &ioAddress, error)) return false;
            simSetPortDword(entry, "IOAddress", static_cast<DWORD>(ioAddress));
        }
        if (item.contains("values")) {
            std::string valuesPlace = simJsonPlace(place, "values");
            if (!simJsonCheckArray(item["values"], valuesPlace, error)) return false;
            for (size_t v = 0; v < item["values"].size(); v++) {
                SimRegistryValue raw;
                if (!simJsonRegistryValue(item["values"][v], simJsonPlace(valuesPlace, v), true, &raw, error))
                    return false;
                simSetPortValue(entry, raw.name, raw.type, raw.data.data(), raw.data.size());
            }
        }
    }
    return true;
}

// The legacy ROM area: option ROMs described by fields are laid into one zero-filled window over all of it, so
// that every 64 KiB read of an option ROM scan is answered.
constexpr uint32_t kRomAreaStart = 0xC0000u;
constexpr uint32_t kRomAreaEnd = 0x100000u;

// An option ROM by its fields: header, length byte, signature at offset 6, a version marker and text.
bool buildRom(const json& rom, const std::string& place, std::vector<uint8_t>* bytes, std::string& error) {
    if (!simJsonCheckObject(rom, place, {"header", "length", "signature", "marker", "markerOffset", "version", "after"},
                            error))
        return false;
    std::vector<uint8_t> header = {0x55, 0xAA}, after = {0};
    uint64_t length = 64, markerOffset = 0x100;
    std::string signature, marker, version;
    if ((rom.contains("header") && !simJsonHexBytes(rom["header"], simJsonPlace(place, "header"), &header, error)) ||
        !simJsonUnsigned(rom, place, "length", 255, false, &length, error) ||
        !simJsonString(rom, place, "signature", false, &signature, error) ||
        !simJsonString(rom, place, "marker", false, &marker, error) ||
        !simJsonUnsigned(rom, place, "markerOffset", 0xFFFF, false, &markerOffset, error) ||
        !simJsonString(rom, place, "version", false, &version, error) ||
        (rom.contains("after") && !simJsonHexBytes(rom["after"], simJsonPlace(place, "after"), &after, error)))
        return false;
    if (header.size() > 2) return simJsonFail(error, simJsonPlace(place, "header"), "at most 2 bytes");
    if (markerOffset < 6 + signature.size())
        return simJsonFail(error, simJsonPlace(place, "markerOffset"), "the marker would overwrite the signature");
    size_t size = std::max<size_t>(size_t(length) * 512, markerOffset + marker.size() + version.size() + after.size());
    bytes->assign(size, 0);
    std::copy(header.begin(), header.end(), bytes->begin());
    (*bytes)[2] = uint8_t(length);
    std::copy(signature.begin(), signature.end(), bytes->begin() + 6);
    auto at = bytes->begin() + long(markerOffset);
    at = std::copy(marker.begin(), marker.end(), at);
    at = std::copy(version.begin(), version.end(), at);
    std::copy(after.begin(), after.end(), at);
    return true;
}

bool loadMemory(const json& value, SimMachine& machine, std::string& error) {
    if (!simJsonCheckArray(value, "physicalMemory", error)) return false;
    struct Piece {
        uint32_t address;
        std::vector<uint8_t> bytes;
        bool rom;
        std::string place;
    };
    std::vector<Piece> pieces;
    bool romArea = false;
    for (size_t i = 0; i < value.size(); i++) {
        const json& item = value[i];
        std::string place = simJsonPlace("physicalMemory", i);
        if (!simJsonCheckObject(item, place, {"address", "hex", "file", "rom", "readError"}, error)) return false;
        uint64_t address = 0;
        if (!simJsonUnsigned(item, place, "address", 0xFFFFFFFFu, true, &address, error)) return false;
        int given = int(item.contains("hex")) + int(item.contains("file")) + int(item.contains("rom")) +
                    int(item.contains("readError"));
        if (given != 1) return simJsonFail(error, place, "give one of \"hex\", \"file\", \"rom\" or \"readError\"");
        if (item.contains("readError")) {
            uint64_t code = 0;
            if (!simJsonUnsigned(item, place, "readError", 0xFFFFFFFFu, true, &code, error)) return false;
            if (code == 0)
                return simJsonFail(error, simJsonPlace(place, "readError"), "a failing read needs a non-zero error");
            if (!machine.physicalMemoryReadErrors.emplace(uint32_t(address), uint32_t(code)).second)
                return simJsonFail(error, simJsonPlace(place, "address"), "this read failure is given twice");
            continue;
        }
        std::vector<uint8_t> bytes;
        if (item.contains("hex")) {
            if (!simJsonHexBytes(item["hex"], simJsonPlace(place, "hex"), &bytes, error)) return false;
        } else if (item.contains("rom")) {
            if (!buildRom(item["rom"], simJsonPlace(place, "rom"), &bytes, error)) return false;
            if (address < kRomAreaStart || address + bytes.size() > kRomAreaEnd)
                return simJsonFail(error, place, "an option ROM lies from 0xC0000 (786432) below 0x100000 (1048576)");
            romArea = true;
        } else {
            std::string file;
            if (!simJsonString(item, place, "file", true, &file, error)) return false;
            std::filesystem::path path(file);
            if (path.is_relative() && !machine.fileDirectory.empty()) path = machine.fileDirectory / path;
            uint64_t room = 0x100000000ull - address;
            if (!readFile(path.string(), room < kPhysicalWindowFileMaxBytes ? room : kPhysicalWindowFileMaxBytes,
                          &bytes, error, simJsonPlace(place, "file")))
                return false;
        }
        if (bytes.empty()) return simJsonFail(error, place, "the window holds no bytes");
        uint64_t end = address + bytes.size();
        if (end > 0x100000000ull) return simJsonFail(error, place, "the window runs past 4 GiB");
        pieces.push_back({uint32_t(address), std::move(bytes), item.contains("rom"), place});
    }
    // With option ROMs, every piece inside the ROM area is laid into its one window; the others stay windows of
    // their own.
    std::vector<uint8_t> area;
    if (romArea) area.assign(kRomAreaEnd - kRomAreaStart, 0);
    std::vector<std::pair<uint64_t, uint64_t>> laid;
    for (Piece& piece : pieces) {
        uint64_t end = uint64_t(piece.address) + piece.bytes.size();
        if (romArea && piece.address >= kRomAreaStart && end <= kRomAreaEnd) {
            for (const auto& [from, to] : laid)
                if (piece.address < to && from < end)
                    return simJsonFail(error, piece.place, "the window overlaps another");
            laid.emplace_back(piece.address, end);
            std::copy(piece.bytes.begin(), piece.bytes.end(), area.begin() + (piece.address - kRomAreaStart));
            continue;
        }
        if (romArea && piece.address < kRomAreaEnd && end > kRomAreaStart)
            return simJsonFail(error, piece.place, "the window overlaps the option ROM area");
        // Windows may not overlap: a read is answered from the one window that starts at or below it.
        auto after = machine.physicalMemory.lower_bound(piece.address);
        bool overlaps = after != machine.physicalMemory.end() && after->first < end;
        if (after != machine.physicalMemory.begin()) {
            auto before = std::prev(after);
            overlaps = overlaps || uint64_t(before->first) + before->second.size() > piece.address;
        }
        if (overlaps) return simJsonFail(error, piece.place, "the window overlaps another");
        machine.physicalMemory[piece.address] = std::move(piece.bytes);
    }
    if (romArea) machine.physicalMemory[kRomAreaStart] = std::move(area);
    return true;
}

bool loadSlots(const json& value, SimMachine& machine, std::string& error) {
    if (!simJsonCheckArray(value, "pciSlots", error)) return false;
    for (size_t i = 0; i < value.size(); i++) {
        const json& item = value[i];
        std::string place = simJsonPlace("pciSlots", i);
        if (!simJsonCheckObject(item, place, {"bus", "device", "function", "slot"}, error)) return false;
        uint64_t bus = 0, device = 0, function = 0, slot = 0;
        if (!simJsonUnsigned(item, place, "bus", 0xFF, true, &bus, error) ||
            !simJsonUnsigned(item, place, "device", 31, true, &device, error) ||
            !simJsonUnsigned(item, place, "function", 7, true, &function, error) ||
            !simJsonUnsigned(item, place, "slot", 0xFFFFFFFFu, true, &slot, error))
            return false;
        uint32_t key = static_cast<uint32_t>((bus << 16) | (device << 8) | function);
        if (!machine.pciSlots.emplace(key, static_cast<uint32_t>(slot)).second)
            return simJsonFail(error, place, "this PCI function is given twice");
    }
    return true;
}

}  // namespace

bool simJsonFail(std::string& error, const std::string& place, const std::string& what) {
    error = place + ": " + what;
    return false;
}

std::string simJsonPlace(const std::string& place, const char* field) { return place + "." + field; }

std::string simJsonPlace(const std::string& place, size_t index) { return place + "[" + std::to_string(index) + "]"; }

bool simJsonCheckObject(const json& value, const std::string& place, std::initializer_list<const char*> allowed,
                        std::string& error) {
    if (!value.is_object()) return simJsonFail(error, place, "expected an object");
    for (auto field = value.begin(); field != value.end(); ++field) {
        bool known = false;
        for (const char* name : allowed) known = known || field.key() == name;
        if (!known) return simJsonFail(error, simJsonPlace(place, field.key().c_str()), "unknown field");
    }
    return true;
}

bool simJsonCheckArray(const json& value, const std::string& place, std::string& error) {
    if (!value.is_array()) return simJsonFail(error, place, "expected an array");
    return true;
}

bool simJsonUnsigned(const json& object, const std::string& place, const char* field, uint64_t max, bool required,
                     uint64_t* out, std::string& error) {
    if (!object.contains(field)) {
        if (required) return simJsonFail(error, simJsonPlace(place, field), "missing");
        return true;
    }
    return simJsonNumber(object[field], simJsonPlace(place, field), max, out, error);
}

bool simJsonIsHexNumber(const json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    return text.size() >= 3 && text.size() <= 18 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
           text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
}

bool simJsonNumber(const json& value, const std::string& place, uint64_t max, uint64_t* out, std::string& error) {
    uint64_t number = 0;
    if (value.is_number_unsigned()) {
        number = value.get<uint64_t>();
    } else if (simJsonIsHexNumber(value)) {
        parseHexNumber(std::string_view(value.get_ref<const std::string&>()).substr(2), &number);
    } else {
        return simJsonFail(error, place, "expected a number from 0 to " + std::to_string(max));
    }
    if (number > max) return simJsonFail(error, place, "expected a number from 0 to " + std::to_string(max));
    *out = number;
    return true;
}

bool simJsonBool(const json& object, const std::string& place, const char* field, bool* out, std::string& error) {
    if (!object.contains(field)) return true;
    if (!object[field].is_boolean()) return simJsonFail(error, simJsonPlace(place, field), "expected true or false");
    *out = object[field].get<bool>();
    return true;
}

bool simJsonString(const json& object, const std::string& place, const char* field, bool required, std::string* out,
                   std::string& error) {
    if (!object.contains(field)) {
        if (required) return simJsonFail(error, simJsonPlace(place, field), "missing");
        return true;
    }
    if (!object[field].is_string()) return simJsonFail(error, simJsonPlace(place, field), "expected a string");
    *out = object[field].get<std::string>();
    return true;
}

bool simJsonHexBytes(const json& value, const std::string& place, std::vector<uint8_t>* out, std::string& error) {
    if (!value.is_string()) return simJsonFail(error, place, "expected a string of hex digits");
    char bad = 0;
    if (parseHexBytes(value.get_ref<const std::string&>(), out, &bad)) return true;
    if (bad == 0) return simJsonFail(error, place, "an odd number of hex digits");
    return simJsonFail(error, place, std::string("'") + bad + "' is not a hex digit");
}

bool simJsonText(const json& object, const std::string& place, const char* field, size_t maxLength, bool required,
                 std::string* out, std::string& error) {
    std::string text;
    if (!object.contains(field)) return !required || simJsonFail(error, simJsonPlace(place, field), "missing");
    if (!simJsonString(object, place, field, true, &text, error)) return false;
    if (text.size() > maxLength)
        return simJsonFail(error, simJsonPlace(place, field), "at most " + std::to_string(maxLength) + " characters");
    *out = std::move(text);
    return true;
}

bool simJsonNameValue(const json& value, const std::string& place, std::span<const SimJsonName> names,
                      uint64_t maxNumber, uint64_t* out, std::string& error) {
    bool numbers = maxNumber != kSimJsonNamesOnly;
    if (value.is_string() && !(numbers && simJsonIsHexNumber(value))) {
        for (const SimJsonName& known : names) {
            if (value.get_ref<const std::string&>() == known.name) {
                *out = known.value;
                return true;
            }
        }
    } else if (numbers) {
        return simJsonNumber(value, place, maxNumber, out, error);
    }
    std::string list;
    for (const SimJsonName& known : names) list += (list.empty() ? "" : ", ") + std::string(known.name);
    return simJsonFail(error, place, "expected one of " + list + (numbers ? " or a number" : ""));
}

bool simJsonName(const json& object, const std::string& place, const char* field, std::span<const SimJsonName> names,
                 uint64_t maxNumber, bool required, uint64_t* out, std::string& error) {
    if (!object.contains(field)) return !required || simJsonFail(error, simJsonPlace(place, field), "missing");
    return simJsonNameValue(object[field], simJsonPlace(place, field), names, maxNumber, out, error);
}

bool simJsonRegistryType(const json& value, const std::string& place, DWORD* type, std::string& error) {
    uint64_t number = 0;
    if (!simJsonNameValue(value, place, kRegistryTypes, 0xFFFFFFFFu, &number, error)) return false;
    *type = DWORD(number);
    return true;
}

bool simJsonRegistryValue(const json& value, const std::string& place, bool withName, SimRegistryValue* out,
                          std::string& error) {
    bool checked = withName ? simJsonCheckObject(value, place, {"name", "type", "hex", "string", "dword"}, error)
                            : simJsonCheckObject(value, place, {"type", "hex", "string", "dword"}, error);
    if (!checked) return false;
    if (withName && !simJsonString(value, place, "name", true, &out->name, error)) return false;
    if (!value.contains("type")) return simJsonFail(error, simJsonPlace(place, "type"), "missing");
    if (!simJsonRegistryType(value["type"], simJsonPlace(place, "type"), &out->type, error)) return false;
    int given = int(value.contains("hex")) + int(value.contains("string")) + int(value.contains("dword"));
    if (given != 1) return simJsonFail(error, place, "give one of \"hex\", \"string\" or \"dword\"");
    if (value.contains("hex")) return simJsonHexBytes(value["hex"], simJsonPlace(place, "hex"), &out->data, error);
    if (value.contains("string")) {
        std::string text;
        if (!simJsonString(value, place, "string", true, &text, error)) return false;
        out->data.assign(text.begin(), text.end());
        out->data.push_back(0);
        return true;
    }
    uint64_t number = 0;
    if (!simJsonUnsigned(value, place, "dword", 0xFFFFFFFFu, true, &number, error)) return false;
    out->data.assign(4, 0);
    writeLe32(out->data.data(), 0, uint32_t(number));
    return true;
}

void simRegisterMachineSection(const std::string& name, SimMachineSectionFn load) {
    std::lock_guard<std::mutex> guard(simDeviceKindsLock());
    simDeviceKinds().sections[name] = load;
}

std::unique_ptr<SimMachine> simLoadMachineJson(const json& document, const std::string& directory, std::string& error) {
    if (!document.is_object()) {
        simJsonFail(error, "machine", "expected an object");
        return nullptr;
    }
    std::map<std::string, SimMachineSectionFn> loaders;
    {
        std::lock_guard<std::mutex> guard(simDeviceKindsLock());
        loaders = simDeviceKinds().sections;
    }
    for (auto field = document.begin(); field != document.end(); ++field) {
        bool builtIn = false;
        for (const char* name : kBuiltInSections) builtIn = builtIn || field.key() == name;
        if (!builtIn && !loaders.count(field.key())) {
            simJsonFail(error, field.key(), "unknown field");
            return nullptr;
        }
    }
    if (document.contains("windows") && document.contains("version")) {
        simJsonFail(error, "version", "give either \"windows\" or \"version\", not both");
        return nullptr;
    }

    auto machine = std::make_unique<SimMachine>();
    machine->fileDirectory = directory;
    const struct {
        const char* name;
        SimMachineSectionFn load;
    } builtIns[] = {{"windows", loadWindows},
                    {"version", loadVersion},
                    {"scsiPorts", loadPorts},
                    {"physicalMemory", loadMemory},
                    {"pciSlots", loadSlots}};
    for (const auto& section : builtIns) {
        if (document.contains(section.name) && !section.load(document[section.name], *machine, error)) return nullptr;
    }
    for (const auto& [name, load] : loaders) {
        if (document.contains(name) && !load(document[name], *machine, error)) return nullptr;
    }
    return machine;
}

std::unique_ptr<SimMachine> simLoadMachineText(const std::string& text, const std::string& directory,
                                               std::string& error) {
    json document;
    std::string place;
    JsonParseResult parsed = parseJsonBounded(text, &document, &place);
    if (parsed == JsonParseResult::tooDeep) {
        error = jsonTooDeepMessage("machine file", place);
        return nullptr;
    }
    if (parsed == JsonParseResult::duplicateKey) {
        error = jsonDuplicateKeyMessage("machine file", place);
        return nullptr;
    }
    if (parsed == JsonParseResult::notJson) {
        // Parsing again with exceptions only to learn where it failed; the message carries the byte position.
        try {
            json again = json::parse(text);
            (void)again;
        } catch (const json::exception& e) {  // a syntax error, or a number too large for any type
            simJsonFail(error, "machine file", e.what());
            return nullptr;
        }
        simJsonFail(error, "machine file", "not JSON");
        return nullptr;
    }
    return simLoadMachineJson(document, directory, error);
}

std::unique_ptr<SimMachine> simLoadMachineFile(const std::string& path, std::string& error) {
    std::string text, why;
    if (!simReadBoundedFile(path, kSimDocumentMaxBytes, &text, &why, false)) {
        error = path + ": " + why;
        return nullptr;
    }
    std::string directory = std::filesystem::path(path).parent_path().string();
    auto machine = simLoadMachineText(text, directory, error);
    if (!machine) error = path + ": " + error;
    return machine;
}
