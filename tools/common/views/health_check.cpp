#include "views/health_check.h"

#include <cstdio>

namespace {

constexpr uint64_t kConditionDegraded = 3;
constexpr uint64_t kConditionFailed = 4;
constexpr uint64_t kControllerFailed = 3;
constexpr uint64_t kDiskThresholdOrDegradedMember = 3;
constexpr uint64_t kDiskCommandFailedOrFailedMember = 4;
constexpr uint64_t kDiskWornOut = 5;
constexpr uint64_t kDriveDegraded = 3;
constexpr uint64_t kDriveRebuilding = 4;
constexpr uint64_t kDriveFailed = 5;
constexpr uint64_t kWear95 = 4;  // wearStatus: 95 % or more used, 98 % or more, worn out
constexpr uint64_t kUnknown = 0xFFFFFFFFu;

std::string codeText(CodeSet set, uint64_t value) {
    std::string word = codeWordText(set, value);
    return word.empty() ? std::to_string(value) : std::to_string(value) + " " + word;
}

std::string percent(uint64_t hundredths) {
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%02llu%%", static_cast<unsigned long long>(hundredths / 100),
                  static_cast<unsigned long long>(hundredths % 100));
    return text;
}

struct Problems {
    HealthVerdict verdict;
    void add(unsigned bit, const std::string& value, const std::string& place, const std::string& reason) {
        verdict.status |= bit;
        verdict.problems.push_back({bit, value, place, reason, place.empty() ? reason : place + ": " + reason});
    }
};

void checkCondition(Problems& p, const std::string& value, const std::string& who, uint64_t condition) {
    if (condition == kConditionFailed)
        p.add(kHealthFailed, value, who, "condition " + codeText(CodeSet::Condition, condition));
    if (condition == kConditionDegraded)
        p.add(kHealthDegraded, value, who, "condition " + codeText(CodeSet::Condition, condition));
}

// A value's name as the problem lines give it: list values by their name alone, others with their key.
std::string valuePlace(const DecodedValue& v) {
    if (v.layout != nullptr) return v.name;
    return (v.subkey.empty() ? "" : v.subkey + "\\") + v.name;
}

std::string diskName(const DecodedValue* d) {
    return d->name + " (controller " + std::to_string(d->number("controllerIndex")) + ", disk " +
           std::to_string(d->number("diskIndex")) + ", " + printableText(d->text("model")) + " " +
           printableText(d->text("serialNumber")) + ")";
}

}  // namespace

const char* healthLineTag(unsigned bit) {
    switch (bit) {
        case kHealthNotRead: return "not read";
        case kHealthNotRunning: return "stale";
        case kHealthDegraded: return "degraded";
        case kHealthFailed: return "failed";
        case kHealthWorn: return "wear";
        case kHealthNotWhole: return "not whole";
    }
    return "?";
}

const char* healthBitName(unsigned bit) {
    switch (bit) {
        case kHealthNotRead: return "not read";
        case kHealthRefused: return "refused";
        case kHealthNotRunning: return "stale: no sub-service running, its worker not polling, or its last refresh old";
        case kHealthDegraded: return "degraded";
        case kHealthFailed: return "failed";
        case kHealthWorn: return "SSD wear at 95% or more";
        case kHealthNotWhole: return "the data set is not whole";
    }
    return "?";
}

const char* healthVerdictWord(unsigned status) {
    if (status & kHealthFailed) return "FAILED";
    if (status & (kHealthDegraded | kHealthWorn)) return "DEGRADED";
    if (status & (kHealthNotRead | kHealthNotRunning | kHealthNotWhole)) return "UNKNOWN";
    return "PASSED";
}

HealthVerdict assessHealth(const DecodedDataSet& set, bool readOk, SubServiceState running,
                           const std::string& runningWhy, const PublicationAge* age) {
    Problems p;
    if (running == SubServiceState::NotRunning)
        p.add(kHealthNotRunning, "", "",
              "no sub-service is running (" + runningWhy + "); the published values are not kept current");
    // Judged from the worker's status record, which is read also when the mutex could not be taken: a refresh
    // that hangs holds the mutex, and the record is what shows it. No worker at all was said above.
    if (age != nullptr && running != SubServiceState::NotRunning &&
        (age->staleness == Staleness::Stale || age->staleness == Staleness::NotPolling))
        p.add(kHealthNotRunning, "", "", age->why);
    if (!readOk) {
        p.add(kHealthNotRead, "", "",
              set.result != ERROR_SUCCESS ? "the data set is not published"
                                          : "the data set could not be read whole under its mutex");
        return p.verdict;
    }
    // What cannot be decoded is not judged: a disk whose value is cut short may be the failed one.
    for (const std::string& missing : set.missingKeys)
        p.add(kHealthNotWhole, "", "",
              "the key HKLM\\" + std::string(kPublishedRootPath) + (missing.empty() ? "" : "\\" + missing) +
                  " is missing, so none of its values is judged");
    for (const DecodedValue* v : set.undecoded()) {
        std::string value = valuePlace(*v);
        p.add(kHealthNotWhole, value, value, v->problem);
    }
    for (const DecodedValue* h : set.records(RecordType::Header))
        checkCondition(p, "MibStats", "overall", h->number("overallCondition"));
    for (const DecodedValue* c : set.records(RecordType::Controller)) {
        std::string who = c->name + " (controller " + std::to_string(c->number("controllerIndex")) + ", " +
                          printableText(c->text("model")) + ")";
        checkCondition(p, c->name, who, c->number("condition"));
        if (c->number("controllerStatus") == kControllerFailed)
            p.add(kHealthFailed, c->name, who, "status " + codeText(CodeSet::ControllerStatus, kControllerFailed));
    }
    for (const DecodedValue* d : set.records(RecordType::AtaDisk)) {
        std::string who = diskName(d);
        checkCondition(p, d->name, who, d->number("condition"));
        uint64_t status = d->number("status");
        if (status == kDiskCommandFailedOrFailedMember || status == kDiskWornOut)
            p.add(kHealthFailed, d->name, who, "status " + codeText(CodeSet::DiskStatus, status));
        if (status == kDiskThresholdOrDegradedMember)
            p.add(kHealthDegraded, d->name, who, "status " + codeText(CodeSet::DiskStatus, status));
        uint64_t used = d->number("wearUsed");
        uint64_t wear = d->number("wearStatus");
        bool wornByUse = used != kUnknown && used >= kHealthWearLimit;
        bool wornByStatus = wear >= kWear95 && codeWord(CodeSet::WearStatus, wear).known;
        if (wornByUse || wornByStatus)
            p.add(kHealthWorn, d->name, who,
                  "wear " + codeText(CodeSet::WearStatus, wear) +
                      (used != kUnknown ? ", " + percent(used) + " of the rated wear used" : ""));
    }
    for (const DecodedValue* l : set.records(RecordType::LogicalDrive)) {
        std::string who = l->name + " (controller " + std::to_string(l->number("controllerIndex")) + ", drive " +
                          std::to_string(l->number("logicalDriveIndex")) + ", " +
                          codeWordText(CodeSet::RaidLevel, l->number("raidLevel")) + ")";
        checkCondition(p, l->name, who, l->number("condition"));
        uint64_t status = l->number("status");
        if (status == kDriveFailed)
            p.add(kHealthFailed, l->name, who, "status " + codeText(CodeSet::DriveStatus, status));
        if (status == kDriveDegraded || status == kDriveRebuilding)
            p.add(kHealthDegraded, l->name, who, "status " + codeText(CodeSet::DriveStatus, status));
    }
    return p.verdict;
}

std::string healthProblemsText(const HealthVerdict& v) {
    std::string out;
    for (const HealthProblem& p : v.problems) out += std::string(healthLineTag(p.bit)) + ": " + p.text + "\n";
    return out;
}

HealthVerdict healthOfValue(const HealthVerdict& v, const std::string& value) {
    HealthVerdict one;
    for (const HealthProblem& p : v.problems)
        if (p.value.empty() || p.value == value) {
            one.status |= p.bit;
            one.problems.push_back(p);
        }
    return one;
}

std::string healthText(const HealthVerdict& v) {
    std::string out = healthProblemsText(v);
    out += std::string("verdict: ") + healthVerdictWord(v.status) + ", exit status " + std::to_string(v.status);
    std::string bits;
    for (unsigned bit = 1; bit <= kHealthNotWhole; bit <<= 1)
        if (v.status & bit) bits += (bits.empty() ? "" : ", ") + std::to_string(bit) + " " + healthBitName(bit);
    if (!bits.empty()) out += " (" + bits + ")";
    return out + "\n";
}
