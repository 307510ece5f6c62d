// A port's "inquiry" object in a machine file (docs/machine-file.md): its buses and their chains of entries.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "machine/bounded_file.h"
#include "machine/hex_text.h"
#include "machine/machine_file.h"
#include "scsi/inquiry_data_model.h"
#include "scsi/inquiry_data_offsets.h"

namespace {

using nlohmann::json;

constexpr SimJsonName kTypes[] = {{"directAccess", kSimDeviceTypeDirectAccess},
                                  {"cdrom", kSimDeviceTypeCdDvd},
                                  {"opticalMemory", kSimDeviceTypeOpticalMemory},
                                  {"unknown", kSimDeviceTypeUnknown}};

bool readType(const json& item, const std::string& place, uint8_t* type, std::string& error) {
    uint64_t number = 0;
    if (!item.contains("type")) return true;
    if (!simJsonName(item, place, "type", kTypes, kSimStdDeviceTypeMask, false, &number, error)) return false;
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
    uint8_t type = kSimDeviceTypeDirectAccess;
    bool removable = false;
    std::string vendor, product, revision;
    if (!readType(item, place, &type, error) || !simJsonBool(item, place, "removable", &removable, error) ||
        !simJsonText(item, place, "vendor", kSimStdVendorBytes, false, &vendor, error) ||
        !simJsonText(item, place, "product", kSimStdProductBytes, false, &product, error) ||
        !simJsonText(item, place, "revision", kSimStdRevisionBytes, false, &revision, error))
        return false;
    entry->inquiry = simStandardInquiry(type, removable, vendor, product, revision);
    return true;
}

}  // namespace

bool simParseHexText(const std::string& text, std::vector<uint8_t>* out, std::string* what) {
    // A '#' starts a comment that runs to the end of its line.
    std::string kept;
    bool comment = false;
    for (char c : text) {
        if (c == '\n') comment = false;
        if (c == '#') comment = true;
        if (!comment) kept += c;
    }
    char bad = 0;
    if (parseHexBytes(kept, out, &bad)) return true;
    *what = bad == 0 ? std::string("an odd number of hex digits") : std::string("'") + bad + "' is not a hex digit";
    return false;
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
    if (simInquiryReply(data).size() > kSimInquiryReplyMaxBytes)
        return simJsonFail(error, place, "the inquiry data does not fit the 4096 bytes a port driver returns");
    *out = std::move(data);
    return true;
}
