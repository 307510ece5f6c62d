#include "views/dataset_text.h"

#include <cstdio>

#include "platform/windows_words.h"
#include "views/text_table.h"

namespace {

std::string cell(const DecodedValue* v, const char* name) {
    const DecodedField* f = v->field(name);
    return f == nullptr ? "?" : fieldCell(*f);
}

// Hundredths of a percent, as the wear log gives them.
std::string percentCell(const DecodedValue* v, const char* name) {
    uint64_t n = v->number(name);
    if (n == 0xFFFFFFFFu) return "unknown";
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%02llu%%", static_cast<unsigned long long>(n / 100),
                  static_cast<unsigned long long>(n % 100));
    return text;
}

std::string unitCell(const DecodedValue* v, const char* name, const char* unit) {
    return std::to_string(v->number(name)) + " " + unit;
}

std::string setCell(const DecodedValue* v, const char* name) {
    const DecodedField* f = v->field(name);
    if (f == nullptr) return "?";
    std::string text;
    for (unsigned m : f->members) text += (text.empty() ? "" : ",") + std::to_string(m);
    if (text.empty()) text = "-";
    if (!f->holds) text += " (count " + std::to_string(f->count) + ")";
    return text;
}

void section(std::ostream& out, const char* title, const TextTable& table) {
    out << "\n" << title << " (" << table.rows.size() << ")\n";
    if (table.rows.empty()) {
        out << "  none\n";
        return;
    }
    printTextTable(out, table, "  ");
}

// Fields whose bytes are not what the layout always has there, and texts that run to the end of their field.
void collectAnomalies(const DecodedDataSet& set, std::vector<std::string>* notes) {
    for (const DecodedKey& k : set.keys)
        for (const DecodedValue& v : k.values) {
            if (!v.decoded()) continue;
            for (const DecodedField& f : v.fields) {
                std::string place = v.name + "." + f.layout->name + ": ";
                if (f.layout->kind == FieldKind::Text && !f.terminated)
                    notes->push_back(place + "no terminator inside its " + std::to_string(f.layout->width) + " bytes");
                if (f.layout->kind == FieldKind::Zero && !f.holds)
                    notes->push_back(place + "bytes that are always 0 hold " + hexBytes(f.raw, " "));
                if (f.layout->kind == FieldKind::Constant && !f.holds)
                    notes->push_back(place + std::to_string(f.number) + ", where it is always " +
                                     std::to_string(f.layout->expected));
                if (f.layout->kind == FieldKind::ByteSet && !f.holds)
                    notes->push_back(place + "count " + std::to_string(f.count) + " is more than the " +
                                     std::to_string(f.layout->width - 1) + " the set holds");
                if ((f.layout->kind == FieldKind::Byte || f.layout->kind == FieldKind::Dword) && !f.word.known)
                    notes->push_back(place + std::to_string(f.number) + " is not a " + codeSetName(f.layout->codes) +
                                     " code");
            }
        }
}

}  // namespace

std::string fieldCell(const DecodedField& f) {
    switch (f.layout->kind) {
        case FieldKind::Text: {
            std::string text = printableText(f.text);
            if (!f.terminated) text += " (no terminator)";
            return text;
        }
        case FieldKind::ByteSet: {
            std::string text;
            for (unsigned m : f.members) text += (text.empty() ? "" : ",") + std::to_string(m);
            return text.empty() ? "-" : text;
        }
        case FieldKind::Zero: return f.holds ? "0" : hexBytes(f.raw, " ");
        case FieldKind::Constant: return std::to_string(f.number);
        case FieldKind::Byte:
        case FieldKind::Dword: break;
    }
    if (f.layout->codes == CodeSet::Unknown32 && f.number == 0xFFFFFFFFu) return "unknown";
    if (f.word.word.empty()) return std::to_string(f.number);
    return std::to_string(f.number) + " " + f.word.word;
}

void printDataSetText(std::ostream& out, const DecodedDataSet& set) {
    out << "Published data set: HKLM\\" << kPublishedRootPath;
    if (set.result != ERROR_SUCCESS) {
        out << ": not present (" << windowsErrorText(static_cast<uint32_t>(set.result)) << ")\n";
        return;
    }
    out << "\n";
    out << kWordsLine;

    auto headers = set.records(RecordType::Header);
    if (headers.empty()) {
        out << "  MibStats: none\n";
    } else {
        const DecodedValue* h = headers.front();
        out << "  MibStats: header revision " << cell(h, "headerRevision") << ", overall condition "
            << cell(h, "overallCondition") << ", poll interval " << unitCell(h, "pollIntervalSeconds", "s") << "\n";
    }
    auto revisions = set.records(RecordType::Revisions);
    if (revisions.empty()) {
        out << "  SoftwareRevisions: none\n";
    } else {
        const DecodedValue* r = revisions.front();
        out << "  SoftwareRevisions: " << r->number("major") << "." << r->number("minor") << "." << r->number("release")
            << "\n";
    }

    TextTable controllers{
        {"value", "index", "condition", "status", "rollup", "model", "firmware", "PCI slot", "serial"}};
    for (const DecodedValue* v : set.records(RecordType::Controller))
        controllers.rows.push_back({v->name, cell(v, "controllerIndex"), cell(v, "condition"),
                                    cell(v, "controllerStatus"), cell(v, "controllerStatusRollup"), cell(v, "model"),
                                    cell(v, "firmwareVersion"), cell(v, "pciSlot"), cell(v, "serialNumber")});
    section(out, "Controllers", controllers);

    auto disks = set.records(RecordType::AtaDisk);
    TextTable identity{{"value", "ctl", "disk", "model", "serial", "firmware", "capacity", "interface", "link",
                        "transfer", "channel", "position", "OS name"}};
    TextTable health{{"value", "status", "condition", "SMART", "media", "wear", "used", "power-on h", "remaining h",
                      "wear log", "member", "spare", "worn out", "countdown", "invalid", "wear copy"}};
    for (const DecodedValue* v : disks) {
        identity.rows.push_back({v->name, cell(v, "controllerIndex"), cell(v, "diskIndex"), cell(v, "model"),
                                 cell(v, "serialNumber"), cell(v, "firmwareRevision"), unitCell(v, "capacityMB", "MiB"),
                                 cell(v, "interfaceType"), cell(v, "sataSpeed"), cell(v, "transferMode"),
                                 cell(v, "channel"), cell(v, "devicePosition"), cell(v, "osDiskName")});
        health.rows.push_back({v->name, cell(v, "status"), cell(v, "condition"), cell(v, "smartCapable"),
                               cell(v, "mediaType"), cell(v, "wearStatus"), percentCell(v, "wearUsed"),
                               cell(v, "powerOnHours"), cell(v, "remainingHours"), cell(v, "wearLogSupported"),
                               cell(v, "raidMembership"), cell(v, "spareMark"), cell(v, "wearOutFlag"),
                               cell(v, "wearCountdown"), cell(v, "wearDataInvalid"), cell(v, "wearStatusCopy")});
    }
    section(out, "Disks", identity);
    if (!disks.empty()) {
        out << "  health:\n";
        printTextTable(out, health, "  ");
    }

    TextTable atapi{{"value", "ctl", "device", "model", "revision", "type", "subtype", "channel", "position"}};
    for (const DecodedValue* v : set.records(RecordType::AtapiDevice))
        atapi.rows.push_back({v->name, cell(v, "controllerIndex"), cell(v, "deviceIndex"), cell(v, "model"),
                              cell(v, "revision"), cell(v, "deviceType"), cell(v, "deviceSubtype"), cell(v, "channel"),
                              cell(v, "devicePosition")});
    section(out, "ATAPI devices", atapi);

    TextTable slots{{"value", "slot", "model", "revision", "type", "subtype"}};
    for (const DecodedValue* v : set.records(RecordType::Identification))
        slots.rows.push_back({v->name, cell(v, "slotNumber"), cell(v, "model"), cell(v, "revision"),
                              cell(v, "deviceType"), cell(v, "deviceSubtype")});
    section(out, "Identification slots", slots);

    TextTable drives{{"value", "ctl", "drive", "level", "status", "condition", "rebuilding", "slot", "capacity",
                      "stripe", "members", "spares", "controller model", "OS name"}};
    for (const DecodedValue* v : set.records(RecordType::LogicalDrive))
        drives.rows.push_back({v->name, cell(v, "controllerIndex"), cell(v, "logicalDriveIndex"), cell(v, "raidLevel"),
                               cell(v, "status"), cell(v, "condition"), cell(v, "rebuildingDisk"),
                               cell(v, "controllerSlot"), unitCell(v, "capacityMB", "MiB"),
                               unitCell(v, "stripeSize", "KiB"), setCell(v, "memberSet"), setCell(v, "spareSet"),
                               cell(v, "controllerModel"), cell(v, "osDiskName")});
    section(out, "Logical drives", drives);

    std::vector<std::string> notes;
    for (const std::string& k : set.missingKeys)
        notes.push_back("key HKLM\\" + std::string(kPublishedRootPath) + (k.empty() ? "" : "\\" + k) + " is missing");
    for (const DecodedKey& k : set.keys) {
        if (!k.known) notes.push_back("key HKLM\\" + k.path + " is not a key of the data set");
        if (k.volatilityKnown && !k.volatileKey) notes.push_back("key HKLM\\" + k.path + " is not volatile");
    }
    for (const DecodedValue* v : set.undecoded()) {
        std::string where = v->subkey.empty() ? v->name : v->subkey + "\\" + v->name;
        notes.push_back(where + ": " + v->problem + "; bytes: " + (v->data.empty() ? "none" : hexBytes(v->data, " ")));
    }
    collectAnomalies(set, &notes);
    if (!notes.empty()) {
        out << "\nNot as the layouts say (" << notes.size() << ")\n";
        for (const std::string& n : notes) out << "  " << n << "\n";
    }
}
