#include "prometheus_text.h"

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
    for (const DecodedValue* h : set.records(RecordType::Header)) add(overall, "", decimal(h->number("overallCondition")));

    Family controllerCondition{"vlmide_controller_condition",
                               "Condition of an IDE/SATA controller: 1 other, 2 ok, 3 degraded, 4 failed."};
    Family controllerStatus{"vlmide_controller_status", "Status of an IDE/SATA controller: 1 other, 2 ok, 3 failed."};
    for (const DecodedValue* c : set.records(RecordType::Controller)) {
        std::string labels = labelSet({{"controller", decimal(c->number("controllerIndex"))},
                                       {"model", c->text("model")}});
        add(controllerCondition, labels, decimal(c->number("condition")));
        add(controllerStatus, labels, decimal(c->number("controllerStatus")));
    }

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
    for (const DecodedValue* d : set.records(RecordType::AtaDisk)) {
        std::string labels = labelSet({{"controller", decimal(d->number("controllerIndex"))},
                                       {"disk", decimal(d->number("diskIndex"))},
                                       {"model", d->text("model")},
                                       {"serial", d->text("serialNumber")}});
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

    Family driveCondition{"vlmide_logical_drive_condition",
                          "Condition of a RAID logical drive: 1 other, 2 ok, 3 degraded, 4 failed."};
    Family driveStatus{"vlmide_logical_drive_status",
                       "Status of a RAID logical drive: 1 other, 2 ok, 3 degraded, 4 rebuilding, 5 failed."};
    for (const DecodedValue* l : set.records(RecordType::LogicalDrive)) {
        std::string labels = labelSet({{"controller", decimal(l->number("controllerIndex"))},
                                       {"drive", decimal(l->number("logicalDriveIndex"))},
                                       {"raid_level", codeWordText(CodeSet::RaidLevel, l->number("raidLevel"))}});
        add(driveCondition, labels, decimal(l->number("condition")));
        add(driveStatus, labels, decimal(l->number("status")));
    }

    Family undecodable{"vlmide_undecodable_values",
                       "Published values of a wrong type or size, or not of the data set; they are left out above."};
    add(undecodable, "", decimal(set.undecoded().size()));

    for (const Family* f : {&overall, &controllerCondition, &controllerStatus, &diskCondition, &diskStatus, &smart,
                            &wearStatus, &wearUsed, &powerOn, &remaining, &driveCondition, &driveStatus, &undecodable})
        if (!f->samples.empty()) write(out, *f);
    return out;
}
