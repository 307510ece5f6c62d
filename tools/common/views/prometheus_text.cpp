#include "views/prometheus_text.h"

#include <cstdio>
#include <set>
#include <vector>

#include "command_line.h"
#include "dataset/publication_time.h"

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

// A state set: one series per state, 1 for the code's state and 0 for the others, and "unknown" 1 for a code
// outside the set, so that a graph reads in words and a series does not come and go with the state.
struct State {
    uint64_t code;
    const char* state;
};
const State kConditionStates[] = {{1, "other"}, {2, "ok"}, {3, "degraded"}, {4, "failed"}};
const State kOverallStates[] = {{0, "not_refreshed"}, {1, "other"}, {2, "ok"}, {3, "degraded"}, {4, "failed"}};
const State kControllerStatusStates[] = {{1, "other"}, {2, "ok"}, {3, "failed"}};
const State kDiskStatusStates[] = {{1, "other"}, {2, "ok"}, {3, "degraded"}, {4, "failed"}, {5, "worn_out"}};
const State kWearStates[] = {{1, "no_data"}, {2, "ok"},      {3, "low_life"},
                             {4, "used_95"}, {5, "used_98"}, {6, "worn_out"}};
const State kWorkerStates[] = {{2, "polling"}, {1, "not_polling"}, {3, "stopped"}};
const State kDriveStatusStates[] = {{1, "other"}, {2, "ok"}, {3, "degraded"}, {4, "rebuilding"}, {5, "failed"}};

template <size_t N>
void addStates(Family& family, std::vector<std::pair<const char*, std::string>> identity, const State (&states)[N],
               uint64_t code) {
    bool known = false;
    identity.push_back({"state", ""});
    for (const State& s : states) {
        identity.back().second = s.state;
        add(family, labelSet(identity), s.code == code ? "1" : "0");
        known = known || s.code == code;
    }
    identity.back().second = "unknown";
    add(family, labelSet(identity), known ? "0" : "1");
}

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

std::string prometheusText(const DecodedDataSet& set, bool readOk, SubServiceState running,
                           const PublicationAge* age) {
    std::string out;
    Family success{"vlmide_read_success",
                   "Whether the published IDE data set was read whole under its mutex (1) or not (0).",
                   {{"", readOk ? "1" : "0"}}};
    write(out, success);
    if (age != nullptr && age->readAt != 0) {
        Family readTime{"vlmide_read_timestamp_seconds",
                        "When vlmide-dump read the data set (for a saved document: when it was saved), in seconds "
                        "since 1970.",
                        {{"", fileTimeSecondsText(age->readAt)}}};
        write(out, readTime);
    }
    if (running != SubServiceState::Unknown) {
        Family worker{"vlmide_sub_service_running",
                      "Whether a sub-service worker keeps the published data set current (1) or none runs (0), so "
                      "that the published values are stale.",
                      {{"", running == SubServiceState::Running ? "1" : "0"}}};
        write(out, worker);
    }
    // The worker's own record is read also when the data set could not be read whole (a hung refresh holds the
    // mutex), so its series come before that test.
    Family stale{"vlmide_publication_stale",
                 "Whether a polling worker's last refresh (its status record) is older than two poll intervals and "
                 "60 s (1) or not (0); 0 for a worker not polling or stopped, whose state vlmide_worker_state says; "
                 "absent when that cannot be judged (no status record: a sub-service that keeps none)."};
    if (age != nullptr && age->staleness != Staleness::Unknown)
        add(stale, "", age->staleness == Staleness::Stale ? "1" : "0");
    if (!stale.samples.empty()) write(out, stale);
    if (age != nullptr && age->statusPresent) {
        Family state{"vlmide_worker_state",
                     "The worker's state from its status record as a state set (polling, not_polling, stopped; "
                     "unknown for a record that cannot be decoded): 1 for the current state, 0 for the others."};
        uint64_t code = age->worker == WorkerState::Polling      ? 2
                        : age->worker == WorkerState::NotPolling ? 1
                        : age->worker == WorkerState::Stopped    ? 3
                                                                 : 0;
        addStates(state, {}, kWorkerStates, code);
        write(out, state);
    }
    if (age != nullptr && age->worker != WorkerState::Unknown) {
        Family lastRefresh{"vlmide_worker_last_refresh_timestamp_seconds",
                           "When the worker's last refresh ended (its status record), in seconds since 1970."};
        Family since{"vlmide_worker_state_since_timestamp_seconds",
                     "When the worker entered its current state, in seconds since 1970."};
        Family refreshes{"vlmide_worker_refreshes_total",
                         "Refreshes the worker has run since the sub-service started, the start-up's included."};
        Family interval{"vlmide_worker_poll_interval_seconds",
                        "The poll interval the worker runs with (\"Timeout\"), in seconds."};
        Family result{"vlmide_worker_last_refresh_result",
                      "What the worker's last refresh returned: 0, or the registry error of its publication."};
        if (age->lastRefreshAt != 0) add(lastRefresh, "", fileTimeSecondsText(age->lastRefreshAt));
        if (age->stateSince != 0) add(since, "", fileTimeSecondsText(age->stateSince));
        add(refreshes, "", decimal(age->refreshes));
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%llu.%03llu", static_cast<unsigned long long>(age->intervalMs / 1000),
                      static_cast<unsigned long long>(age->intervalMs % 1000));
        add(interval, "", seconds);
        add(result, "", decimal(age->lastRefreshResult));
        for (const Family* f : {&lastRefresh, &since, &interval, &result})
            if (!f->samples.empty()) write(out, *f);
        write(out, refreshes, "counter");
    }
    if (!readOk) return out;

    Family published{"vlmide_publication_timestamp_seconds",
                     "When the sub-service last changed a published value or key (the newest last write time of the "
                     "data set's keys), in seconds since 1970; a value rewritten unchanged leaves it, so on a steady "
                     "machine it is the time of the last change, not of the last refresh."};
    if (age != nullptr && age->publishedAt != 0) add(published, "", fileTimeSecondsText(age->publishedAt));
    Family build{"vlmide_build_info",
                 "The sub-service's version (its published SoftwareRevisions) and the version of vlmide-dump that "
                 "read it; the value is always 1."};
    for (const DecodedValue* r : set.records(RecordType::Revisions))
        add(build,
            labelSet({{"version", std::to_string(r->number("major")) + "." + std::to_string(r->number("minor")) +
                                      "." + std::to_string(r->number("release"))},
                      {"tool_version", kToolVersion}}),
            "1");
    Family overallState{"vlmide_overall_state",
                        "The overall condition as a state set: 1 for the current state (not_refreshed, other, ok, "
                        "degraded, failed; unknown for a code outside the set), 0 for the others."};

    Family overall{"vlmide_overall_condition",
                   "Overall condition of the IDE storage: 1 other, 2 ok, 3 degraded, 4 failed; 0 before the first "
                   "refresh."};
    Family interval{"vlmide_poll_interval_seconds", "How often the sub-service refreshes the data set while polling."};
    for (const DecodedValue* h : set.records(RecordType::Header)) {
        add(overall, "", decimal(h->number("overallCondition")));
        add(interval, "", decimal(h->number("pollIntervalSeconds")));
        addStates(overallState, {}, kOverallStates, h->number("overallCondition"));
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
    Family controllerState{"vlmide_controller_state",
                           "A controller's condition as a state set (other, ok, degraded, failed, unknown): 1 for "
                           "the current state, 0 for the others."};
    Family controllerStatusState{"vlmide_controller_status_state",
                                 "A controller's status as a state set (other, ok, failed, unknown): 1 for the "
                                 "current state, 0 for the others."};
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
        addStates(controllerState, {{"controller", decimal(index)}}, kConditionStates, c->number("condition"));
        addStates(controllerStatusState, {{"controller", decimal(index)}}, kControllerStatusStates,
                  c->number("controllerStatus"));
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
    Family diskState{"vlmide_disk_state",
                     "A disk's condition as a state set (other, ok, degraded, failed, unknown): 1 for the current "
                     "state, 0 for the others."};
    Family diskStatusState{"vlmide_disk_status_state",
                           "A disk's status as a state set: other, ok, degraded (SMART threshold exceeded or degraded "
                           "RAID member), failed (SMART command failed or failed RAID member), worn_out, unknown; 1 "
                           "for the current state, 0 for the others."};
    Family wearState{"vlmide_disk_wear_state",
                     "A disk's wear status as a state set: no_data, ok, low_life (56 days or less left), used_95, "
                     "used_98, worn_out, unknown; 1 for the current state, 0 for the others."};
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
        addStates(diskState, {{"controller", controller}, {"disk", disk}}, kConditionStates, d->number("condition"));
        addStates(diskStatusState, {{"controller", controller}, {"disk", disk}}, kDiskStatusStates,
                  d->number("status"));
        addStates(wearState, {{"controller", controller}, {"disk", disk}}, kWearStates, d->number("wearStatus"));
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
    Family driveCapacity{"vlmide_logical_drive_capacity_bytes", "Capacity of a RAID logical drive."};
    Family driveMembers{"vlmide_logical_drive_members", "Member disks a RAID logical drive lists."};
    Family driveSpares{"vlmide_logical_drive_spares", "Spare disks a RAID logical drive lists."};
    Family driveMember{"vlmide_logical_drive_member",
                       "A member disk of a RAID logical drive (disk is its diskIndex, as vlmide_disk_info's); the "
                       "value is always 1."};
    Family driveState{"vlmide_logical_drive_state",
                      "A logical drive's condition as a state set (other, ok, degraded, failed, unknown): 1 for the "
                      "current state, 0 for the others."};
    Family driveStatusState{"vlmide_logical_drive_status_state",
                            "A logical drive's status as a state set (other, ok, degraded, rebuilding, failed, "
                            "unknown): 1 for the current state, 0 for the others."};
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
        add(driveCapacity, labels, decimal(l->number("capacityMB") * 1048576));
        // At most the set's capacity: an over-full count is not taken as it stands.
        const DecodedField* members = l->field("memberSet");
        const DecodedField* spares = l->field("spareSet");
        add(driveMembers, labels, decimal(members != nullptr ? members->members.size() : 0));
        if (members != nullptr)
            for (unsigned m : members->members)
                add(driveMember, labelSet({{"controller", controller}, {"drive", drive}, {"disk", decimal(m)}}), "1");
        add(driveSpares, labels, decimal(spares != nullptr ? spares->members.size() : 0));
        addStates(driveState, {{"controller", controller}, {"drive", drive}}, kConditionStates, l->number("condition"));
        addStates(driveStatusState, {{"controller", controller}, {"drive", drive}}, kDriveStatusStates,
                  l->number("status"));
    }

    Family atapiInfo{"vlmide_atapi_device_info",
                     "An ATAPI device's description (device is its deviceIndex); the value is always 1."};
    for (const DecodedValue* a : set.records(RecordType::AtapiDevice))
        add(atapiInfo,
            labelSet({{"controller", decimal(a->number("controllerIndex"))},
                      {"device", decimal(a->number("deviceIndex"))},
                      {"model", a->text("model")},
                      {"revision", a->text("revision")},
                      {"device_type", codeWordText(CodeSet::AtapiDeviceType, a->number("deviceType"))},
                      {"channel", codeWordText(CodeSet::AtapiChannel, a->number("channel"))},
                      {"position", codeWordText(CodeSet::AtapiPosition, a->number("devicePosition"))}}),
            "1");
    Family identificationInfo{"vlmide_identification_info",
                              "A published identification slot's description; the value is always 1."};
    for (const DecodedValue* i : set.records(RecordType::Identification))
        add(identificationInfo,
            labelSet({{"slot", decimal(i->number("slotNumber"))},
                      {"model", i->text("model")},
                      {"revision", i->text("revision")},
                      {"device_type", codeWordText(CodeSet::CdromType, i->number("deviceType"))}}),
            "1");

    Family undecodable{"vlmide_undecodable_values",
                       "Published values of a wrong type or size, or not of the data set; they are left out above."};
    add(undecodable, "", decimal(set.undecoded().size()));

    for (const Family* f :
         {&published, &build, &overall, &overallState, &interval, &controllerInfo, &controllerCondition,
          &controllerStatus, &controllerState, &controllerStatusState, &controllerDisks, &diskInfo, &capacity,
          &diskCondition, &diskStatus, &diskState, &diskStatusState, &smart, &wearStatus, &wearState, &wearUsed,
          &powerOn, &remaining, &driveInfo, &driveCondition, &driveStatus, &driveState, &driveStatusState,
          &driveCapacity, &driveMembers, &driveMember, &driveSpares, &atapiInfo, &identificationInfo, &undecodable})
        if (!f->samples.empty()) write(out, *f);
    return out;
}
