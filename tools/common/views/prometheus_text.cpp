#include "views/prometheus_text.h"

#include <cstdio>
#include <set>
#include <vector>

namespace {

struct Sample {
    std::string labels;  // {a="b",...} or empty
    std::string value;
};

struct Family {
    const char* name;
    const char* help;
    std::vector<Sample> samples = {};
};

std::string labelSet(const std::vector<std::pair<const char*, std::string>>& labels) {
    std::string text = "{";
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i != 0) text += ",";
        text += std::string(labels[i].first) + "=\"" + prometheusLabelValue(labels[i].second) + "\"";
    }
    return text + "}";
}

// Two records can carry the same indices (the process-wide disk counter wraps after 256 disks); a repeated series
// would make the whole file unreadable, so only the first is written.
void add(Family& family, const std::string& labels, const std::string& value) {
    for (const Sample& s : family.samples)
        if (s.labels == labels) return;
    family.samples.push_back({labels, value});
}

std::string decimal(uint64_t n) { return std::to_string(n); }

// Hundredths of a percent as a ratio, exactly: 1234 gives 0.1234.
std::string ratio(uint64_t hundredthsOfPercent) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%04llu", static_cast<unsigned long long>(hundredthsOfPercent / 10000),
                  static_cast<unsigned long long>(hundredthsOfPercent % 10000));
    return text;
}

void write(std::string& out, const Family& f, const char* type = "gauge") {
    out += std::string("# HELP ") + f.name + " " + f.help + "\n";
    out += std::string("# TYPE ") + f.name + " " + type + "\n";
    for (const Sample& s : f.samples) out += std::string(f.name) + s.labels + " " + s.value + "\n";
}

constexpr uint64_t kUnknown = 0xFFFFFFFFu;

}  // namespace

std::string prometheusLabelValue(const std::string& text) {
    std::string out;
    for (char c : latin1ToUtf8(text)) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string prometheusText(const DecodedDataSet& set, bool readOk, SubServiceState running) {
    std::string out;
    Family success{"vlmide_read_success",
                   "Whether the published IDE data set was read whole under its mutex (1) or not (0).",
                   {{"", readOk ? "1" : "0"}}};
    write(out, success);
    if (running != SubServiceState::Unknown) {
        Family worker{"vlmide_sub_service_running",
                      "Whether a sub-service worker keeps the published data set current (1) or none runs (0), so "
                      "that the published values are stale.",
                      {{"", running == SubServiceState::Running ? "1" : "0"}}};
        write(out, worker);
    }
    if (!readOk) return out;

    Family overall{"vlmide_overall_condition",
                   "Overall condition of the IDE storage: 1 other, 2 ok, 3 degraded, 4 failed; 0 before the first "
                   "refresh."};
    Family interval{"vlmide_poll_interval_seconds", "How often the sub-service refreshes the data set while polling."};
    for (const DecodedValue* h : set.records(RecordType::Header)) {
        add(overall, "", decimal(h->number("overallCondition")));
        add(interval, "", decimal(h->number("pollIntervalSeconds")));
    }

    // A controller is its controllerIndex and a disk its controllerIndex and diskIndex: value names are positions
    // in the walk and move when a disk goes. Descriptions go in the info series, health in series of the identity
    // alone, so that a firmware update does not start a new health series.
    Family controllerInfo{"vlmide_controller_info", "An IDE/SATA controller's description; the value is always 1."};
    Family controllerCondition{"vlmide_controller_condition",
                               "Condition of an IDE/SATA controller: 1 other, 2 ok, 3 degraded, 4 failed."};
    Family controllerStatus{"vlmide_controller_status", "Status of an IDE/SATA controller: 1 other, 2 ok, 3 failed."};
    Family controllerDisks{"vlmide_controller_disks",
                           "ATA disks published for a controller; a fall is a disk gone that no RAID set reports."};
    auto disks = set.records(RecordType::AtaDisk);
    for (const DecodedValue* c : set.records(RecordType::Controller)) {
        uint64_t index = c->number("controllerIndex");
        std::string id = labelSet({{"controller", decimal(index)}});
        add(controllerInfo,
            labelSet({{"controller", decimal(index)},
                      {"model", c->text("model")},
                      {"firmware", c->text("firmwareVersion")},
                      {"serial", c->text("serialNumber")}}),
            "1");
        add(controllerCondition, id, decimal(c->number("condition")));
        add(controllerStatus, id, decimal(c->number("controllerStatus")));
        uint64_t count = 0;
        for (const DecodedValue* d : disks)
            if (d->number("controllerIndex") == index) ++count;
        add(controllerDisks, id, decimal(count));
    }

    Family diskInfo{"vlmide_disk_info", "An ATA disk's description; the value is always 1."};
    Family capacity{"vlmide_disk_capacity_bytes", "Capacity of an ATA disk."};
    Family diskCondition{"vlmide_disk_condition", "Condition of an ATA disk: 1 other, 2 ok, 3 degraded, 4 failed."};
    Family diskStatus{"vlmide_disk_status",
                      "Status of an ATA disk: 1 other, 2 ok, 3 SMART threshold exceeded or degraded RAID member, 4 "
                      "SMART command failed or failed RAID member, 5 solid-state disk worn out."};
    Family smart{"vlmide_disk_smart_capable", "Whether the disk answered its first SMART status poll (1) or not (0)."};
    Family wearStatus{"vlmide_disk_wear_status",
                      "Wear status of a disk: 1 no wear data, 2 ok, 3 56 days of life or less left, 4 95% or more "
                      "of the rated wear used, 5 98% or more used, 6 worn out."};
    Family wearUsed{"vlmide_disk_endurance_used_ratio",
                    "Rated wear used by a solid-state disk, as a ratio (1 is all of it); absent when unknown."};
    Family powerOn{"vlmide_disk_power_on_seconds", "Power-on time of a disk from its wear log; absent when unknown."};
    Family remaining{"vlmide_disk_remaining_life_seconds",
                     "Estimated remaining life of a solid-state disk; absent when unknown."};
    for (const DecodedValue* d : disks) {
        std::string controller = decimal(d->number("controllerIndex"));
        std::string disk = decimal(d->number("diskIndex"));
        std::string labels = labelSet({{"controller", controller}, {"disk", disk}});
        // The first record of an identity names the series; a second one (the disk counter wraps after 256 disks)
        // would give a second info series of the same disk.
        bool first = true;
        for (const Sample& s : diskCondition.samples) first = first && s.labels != labels;
        if (first)
            add(diskInfo,
                labelSet({{"controller", controller},
                          {"disk", disk},
                          {"model", d->text("model")},
                          {"serial", d->text("serialNumber")},
                          {"firmware", d->text("firmwareRevision")}}),
                "1");
        add(capacity, labels, decimal(d->number("capacityMB") * 1048576));
        add(diskCondition, labels, decimal(d->number("condition")));
        add(diskStatus, labels, decimal(d->number("status")));
        uint64_t capable = d->number("smartCapable");
        if (capable == 1 || capable == 2) add(smart, labels, capable == 2 ? "1" : "0");
        add(wearStatus, labels, decimal(d->number("wearStatus")));
        if (d->number("wearUsed") != kUnknown) add(wearUsed, labels, ratio(d->number("wearUsed")));
        if (d->number("powerOnHours") != kUnknown) add(powerOn, labels, decimal(d->number("powerOnHours") * 3600));
        if (d->number("remainingHours") != kUnknown)
            add(remaining, labels, decimal(d->number("remainingHours") * 3600));
    }

    Family driveInfo{"vlmide_logical_drive_info", "A RAID logical drive's description; the value is always 1."};
    Family driveCondition{"vlmide_logical_drive_condition",
                          "Condition of a RAID logical drive: 1 other, 2 ok, 3 degraded, 4 failed."};
    Family driveStatus{"vlmide_logical_drive_status",
                       "Status of a RAID logical drive: 1 other, 2 ok, 3 degraded, 4 rebuilding, 5 failed."};
    for (const DecodedValue* l : set.records(RecordType::LogicalDrive)) {
        std::string controller = decimal(l->number("controllerIndex"));
        std::string drive = decimal(l->number("logicalDriveIndex"));
        std::string labels = labelSet({{"controller", controller}, {"drive", drive}});
        bool first = true;
        for (const Sample& s : driveCondition.samples) first = first && s.labels != labels;
        if (first)
            add(driveInfo,
                labelSet({{"controller", controller},
                          {"drive", drive},
                          {"raid_level", codeWordText(CodeSet::RaidLevel, l->number("raidLevel"))}}),
                "1");
        add(driveCondition, labels, decimal(l->number("condition")));
        add(driveStatus, labels, decimal(l->number("status")));
    }

    Family undecodable{"vlmide_undecodable_values",
                       "Published values of a wrong type or size, or not of the data set; they are left out above."};
    add(undecodable, "", decimal(set.undecoded().size()));

    for (const Family* f : {&overall, &interval, &controllerInfo, &controllerCondition, &controllerStatus,
                            &controllerDisks, &diskInfo, &capacity, &diskCondition, &diskStatus, &smart, &wearStatus,
                            &wearUsed, &powerOn, &remaining, &driveInfo, &driveCondition, &driveStatus, &undecodable})
        if (!f->samples.empty()) write(out, *f);
    return out;
}
