// A port's "inquiry" object in a machine file (docs/machine-file.md): its buses and their chains of entries.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "device/inquiry_layout.h"
#include "inquiry_data_model.h"
#include "machine/bounded_file.h"
#include "machine_file.h"

namespace {

using nlohmann::json;

const struct {
    const char* name;
    uint8_t value;
} kTypes[] = {{"directAccess", kPeripheralDirectAccess},
              {"cdrom", kPeripheralCdrom},
              {"opticalMemory", kPeripheralOpticalMemory},
              {"unknown", kPeripheralUnknown}};

bool readType(const json& item, const std::string& place, uint8_t* type, std::string& error) {
    if (!item.contains("type")) return true;
    if (item["type"].is_string() && !simJsonIsHexNumber(item["type"])) {
        for (const auto& known : kTypes) {
            if (item["type"] == known.name) {
                *type = known.value;
                return true;
            }
        }
        return simJsonFail(error, simJsonPlace(place, "type"),
                           "expected directAccess, cdrom, opticalMemory, unknown or a number 0 to 31");
    }
    uint64_t number = 0;
    if (!simJsonUnsigned(item, place, "type", kPeripheralTypeMask, false, &number, error)) return false;
    *type = uint8_t(number);
    return true;
}

bool readHexFile(const json& item, const std::string& place, const std::string& directory, std::vector<uint8_t>* out,
                 std::string& error) {
    std::string name;
    if (!simJsonString(item, place, "hexFile", true, &name, error)) return false;
    std::filesystem::path path(name);
    if (path.is_relative() && !directory.empty()) path = std::filesystem::path(directory) / path;
    std::string at = simJsonPlace(place, "hexFile");
    // Inquiry data is at most 255 bytes; its hex text with comments stays far below this.
    constexpr uint64_t kHexFileMaxBytes = 64 * 1024;
    std::string text, why;
    if (!simReadBoundedFile(path.string(), kHexFileMaxBytes, &text, &why)) return simJsonFail(error, at, why);
    std::string what;
    if (!simParseHexText(text, out, &what)) return simJsonFail(error, at, what);
    return true;
}

bool loadEntry(const json& item, const std::string& place, const std::string& directory, SimInquiryEntry* entry,
               std::string& error) {
    if (!simJsonCheckObject(item, place,
                            {"path", "target", "lun", "claimed", "type", "removable", "vendor", "product", "revision",
                             "hex", "hexFile"},
                            error))
        return false;
    uint64_t path = 0, target = 0, lun = 0;
    if (!simJsonUnsigned(item, place, "target", 255, true, &target, error) ||
        !simJsonUnsigned(item, place, "lun", 255, false, &lun, error))
        return false;
    if (item.contains("path")) {
        if (!simJsonUnsigned(item, place, "path", 255, true, &path, error)) return false;
        entry->pathId = uint8_t(path);
    }
    entry->targetId = uint8_t(target);
    entry->lun = uint8_t(lun);
    if (!simJsonBool(item, place, "claimed", &entry->claimed, error)) return false;
    bool raw = item.contains("hex") || item.contains("hexFile");
    bool fields = item.contains("type") || item.contains("removable") || item.contains("vendor") ||
                  item.contains("product") || item.contains("revision");
    if (item.contains("hex") && item.contains("hexFile"))
        return simJsonFail(error, place, "give hex or hexFile, not both");
    if (raw && fields) return simJsonFail(error, place, "give the inquiry data as fields or as raw bytes, not both");
    if (item.contains("hex")) return simJsonHexBytes(item["hex"], simJsonPlace(place, "hex"), &entry->inquiry, error);
    if (item.contains("hexFile")) return readHexFile(item, place, directory, &entry->inquiry, error);
    uint8_t type = kPeripheralDirectAccess;
    bool removable = false;
    std::string vendor, product, revision;
    if (!readType(item, place, &type, error) || !simJsonBool(item, place, "removable", &removable, error) ||
        !simJsonString(item, place, "vendor", false, &vendor, error) ||
        !simJsonString(item, place, "product", false, &product, error) ||
        !simJsonString(item, place, "revision", false, &revision, error))
        return false;
    if (vendor.size() > kVendorLength) return simJsonFail(error, simJsonPlace(place, "vendor"), "at most 8 characters");
    if (product.size() > kProductLength)
        return simJsonFail(error, simJsonPlace(place, "product"), "at most 16 characters");
    if (revision.size() > kRevisionLength)
        return simJsonFail(error, simJsonPlace(place, "revision"), "at most 4 characters");
    entry->inquiry = simStandardInquiry(type, removable, vendor, product, revision);
    return true;
}

}  // namespace

bool simParseHexText(const std::string& text, std::vector<uint8_t>* out, std::string* what) {
    std::string digits;
    bool comment = false;
    for (char c : text) {
        if (c == '\n') comment = false;
        if (comment || c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '#') {
            comment = true;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            *what = std::string("'") + c + "' is not a hex digit";
            return false;
        }
        digits += c;
    }
    if (digits.size() % 2) {
        *what = "an odd number of hex digits";
        return false;
    }
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2) out->push_back(uint8_t(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

bool simLoadInquiryData(const json& value, const std::string& place, const std::string& directory, SimInquiryData* out,
                        std::string& error) {
    if (!simJsonCheckObject(value, place, {"buses"}, error)) return false;
    SimInquiryData data;
    if (value.contains("buses")) {
        const json& buses = value["buses"];
        std::string at = simJsonPlace(place, "buses");
        if (!simJsonCheckArray(buses, at, error)) return false;
        if (buses.size() > 255) return simJsonFail(error, at, "at most 255 buses");
        for (size_t bus = 0; bus < buses.size(); ++bus) {
            std::string busPlace = simJsonPlace(at, bus);
            if (!simJsonCheckArray(buses[bus], busPlace, error)) return false;
            std::vector<SimInquiryEntry> chain;
            for (size_t i = 0; i < buses[bus].size(); ++i) {
                SimInquiryEntry entry;
                if (!loadEntry(buses[bus][i], simJsonPlace(busPlace, i), directory, &entry, error)) return false;
                chain.push_back(std::move(entry));
            }
            data.buses.push_back(std::move(chain));
        }
    }
    if (simInquiryReply(data).size() > kInquiryBufferSize)
        return simJsonFail(error, place, "the inquiry data does not fit the 4096 bytes a port driver returns");
    *out = std::move(data);
    return true;
}
