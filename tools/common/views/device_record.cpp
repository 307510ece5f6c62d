#include "views/device_record.h"

#include <algorithm>
#include <cstdlib>

#include "views/dataset_text.h"

bool parseDeviceAddress(const std::string& text, unsigned* controller, unsigned* index, std::string* error) {
    size_t colon = text.find(':');
    auto number = [](const std::string& digits, unsigned* out) {
        if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        unsigned long n = std::strtoul(digits.c_str(), nullptr, 10);
        if (n > 255) return false;
        *out = static_cast<unsigned>(n);
        return true;
    };
    if (colon == std::string::npos || !number(text.substr(0, colon), controller) ||
        !number(text.substr(colon + 1), index)) {
        *error = "\"" + text + "\" is not CONTROLLER:INDEX, two numbers from 0 to 255 (\"0:2\")";
        return false;
    }
    return true;
}

const DecodedValue* findDevice(const DecodedDataSet& set, RecordType type, unsigned controller, unsigned index) {
    const char* indexField = type == RecordType::LogicalDrive ? "logicalDriveIndex" : "diskIndex";
    for (const DecodedValue* v : set.records(type))
        if (v->number("controllerIndex") == controller && v->number(indexField) == index) return v;
    return nullptr;
}

std::string deviceRecordText(const DecodedValue& v) {
    bool drive = v.layout->type == RecordType::LogicalDrive;
    std::string out = v.name + ": controller " + std::to_string(v.number("controllerIndex")) +
                      (drive ? ", logical drive " + std::to_string(v.number("logicalDriveIndex"))
                             : ", disk " + std::to_string(v.number("diskIndex"))) +
                      "\n" + kWordsLine;
    size_t width = 0;
    for (const DecodedField& f : v.fields) width = std::max(width, std::string(f.layout->name).size());
    for (const DecodedField& f : v.fields) {
        bool alwaysSame = f.layout->kind == FieldKind::Zero || f.layout->kind == FieldKind::Constant;
        if (alwaysSame && f.holds) continue;
        std::string name = f.layout->name;
        std::string cell = fieldCell(f);
        if (std::string(f.layout->name) == "capacityMB") cell += " MiB";
        if (alwaysSame) cell += " (not as it always is)";
        out += "  " + name + std::string(width - name.size() + 2, ' ') + cell + "\n";
    }
    return out;
}
