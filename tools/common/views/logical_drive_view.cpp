#include "views/logical_drive_view.h"

#include "dataset/code_words.h"

using nlohmann::ordered_json;

namespace {

LogicalDriveDisk resolve(const std::vector<const DecodedValue*>& disks, unsigned controllerIndex, unsigned index) {
    LogicalDriveDisk d;
    d.diskIndex = index;
    for (const DecodedValue* v : disks) {
        if (v->number("controllerIndex") != controllerIndex || v->number("diskIndex") != index) continue;
        d.value = v->name;
        d.model = v->text("model");
        d.serialNumber = v->text("serialNumber");
        break;
    }
    return d;
}

std::vector<LogicalDriveDisk> resolveSet(const DecodedValue* v, const char* field,
                                         const std::vector<const DecodedValue*>& disks, unsigned controllerIndex) {
    std::vector<LogicalDriveDisk> list;
    if (const DecodedField* f = v->field(field))
        for (unsigned m : f->members) list.push_back(resolve(disks, controllerIndex, m));
    return list;
}

std::string diskText(const LogicalDriveDisk& d) {
    std::string text = "disk " + std::to_string(d.diskIndex);
    if (d.value.empty()) return text + " (not published)";
    return text + " " + d.value + " (" + printableText(d.model) + ", " + printableText(d.serialNumber) + ")";
}

ordered_json diskJson(const LogicalDriveDisk& d) {
    ordered_json j;
    j["diskIndex"] = d.diskIndex;
    j["value"] = d.value.empty() ? ordered_json(nullptr) : ordered_json(d.value);
    j["model"] = d.value.empty() ? ordered_json(nullptr) : ordered_json(latin1ToUtf8(d.model));
    j["serialNumber"] = d.value.empty() ? ordered_json(nullptr) : ordered_json(latin1ToUtf8(d.serialNumber));
    return j;
}

}  // namespace

std::vector<LogicalDriveView> logicalDriveViews(const DecodedDataSet& set) {
    std::vector<const DecodedValue*> disks = set.records(RecordType::AtaDisk);
    std::vector<LogicalDriveView> views;
    for (const DecodedValue* v : set.records(RecordType::LogicalDrive)) {
        LogicalDriveView view;
        view.value = v->name;
        view.controllerIndex = unsigned(v->number("controllerIndex"));
        view.logicalDriveIndex = unsigned(v->number("logicalDriveIndex"));
        view.controllerModel = v->text("controllerModel");
        view.raidLevel = codeWordText(CodeSet::RaidLevel, v->number("raidLevel"));
        view.status = codeWordText(CodeSet::DriveStatus, v->number("status"));
        view.condition = codeWordText(CodeSet::Condition, v->number("condition"));
        view.capacityMB = uint32_t(v->number("capacityMB"));
        view.stripeSize = uint32_t(v->number("stripeSize"));
        view.osDiskName = v->text("osDiskName");
        view.members = resolveSet(v, "memberSet", disks, view.controllerIndex);
        view.spares = resolveSet(v, "spareSet", disks, view.controllerIndex);
        uint64_t rebuilding = v->number("rebuildingDisk");
        if (rebuilding != 255) view.rebuilding = resolve(disks, view.controllerIndex, unsigned(rebuilding));
        views.push_back(std::move(view));
    }
    return views;
}

void printLogicalDriveViews(std::ostream& out, const std::vector<LogicalDriveView>& views) {
    if (views.empty()) return;
    out << "\nLogical drives and their disks (" << views.size() << ")\n";
    for (const LogicalDriveView& v : views) {
        out << "  " << v.value << ": controller " << v.controllerIndex << " drive " << v.logicalDriveIndex << ", "
            << v.raidLevel << ", " << v.status << ", condition " << v.condition << ", " << v.capacityMB << " MiB";
        if (!v.osDiskName.empty()) out << ", " << printableText(v.osDiskName);
        out << "\n";
        for (const LogicalDriveDisk& d : v.members) out << "    member " << diskText(d) << "\n";
        for (const LogicalDriveDisk& d : v.spares) out << "    spare " << diskText(d) << "\n";
        if (v.rebuilding) out << "    rebuilding " << diskText(*v.rebuilding) << "\n";
        if (v.members.empty()) out << "    no member disk published\n";
    }
}

ordered_json logicalDriveViewsJson(const std::vector<LogicalDriveView>& views) {
    ordered_json list = ordered_json::array();
    for (const LogicalDriveView& v : views) {
        ordered_json j;
        j["value"] = v.value;
        j["controllerIndex"] = v.controllerIndex;
        j["logicalDriveIndex"] = v.logicalDriveIndex;
        j["controllerModel"] = latin1ToUtf8(v.controllerModel);
        j["raidLevel"] = v.raidLevel;
        j["status"] = v.status;
        j["condition"] = v.condition;
        j["capacityMB"] = v.capacityMB;
        j["stripeSize"] = v.stripeSize;
        j["osDiskName"] = latin1ToUtf8(v.osDiskName);
        j["members"] = ordered_json::array();
        for (const LogicalDriveDisk& d : v.members) j["members"].push_back(diskJson(d));
        j["spares"] = ordered_json::array();
        for (const LogicalDriveDisk& d : v.spares) j["spares"].push_back(diskJson(d));
        j["rebuildingDisk"] = v.rebuilding ? diskJson(*v.rebuilding) : ordered_json(nullptr);
        list.push_back(j);
    }
    return list;
}
