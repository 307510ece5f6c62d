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
    void add(unsigned bit, const std::string& text) {
        verdict.status |= bit;
        verdict.problems.push_back({bit, text});
    }
};

void checkCondition(Problems& p, const std::string& who, uint64_t condition) {
    if (condition == kConditionFailed)
        p.add(kHealthFailed, who + ": condition " + codeText(CodeSet::Condition, condition));
    if (condition == kConditionDegraded)
        p.add(kHealthDegraded, who + ": condition " + codeText(CodeSet::Condition, condition));
}

std::string diskName(const DecodedValue* d) {
    return d->name + " (controller " + std::to_string(d->number("controllerIndex")) + ", disk " +
           std::to_string(d->number("diskIndex")) + ", " + printableText(d->text("model")) + " " +
           printableText(d->text("serialNumber")) + ")";
}

// The word a problem's line starts with.
const char* lineTag(unsigned bit) {
    switch (bit) {
        case kHealthNotRead: return "not read";
        case kHealthNotRunning: return "stale";
        case kHealthDegraded: return "degraded";
        case kHealthFailed: return "failed";
        case kHealthWorn: return "wear";
    }
    return "?";
}

const char* bitName(unsigned bit) {
    switch (bit) {
        case kHealthNotRead: return "not read";
        case kHealthRefused: return "refused";
        case kHealthNotRunning: return "no sub-service running";
        case kHealthDegraded: return "degraded";
        case kHealthFailed: return "failed";
        case kHealthWorn: return "SSD wear at 95% or more";
    }
    return "?";
}

}  // namespace

HealthVerdict assessHealth(const DecodedDataSet& set, bool readOk, SubServiceState running,
                           const std::string& runningWhy) {
    Problems p;
    if (running == SubServiceState::NotRunning)
        p.add(kHealthNotRunning,
              "no sub-service is running (" + runningWhy + "); the published values are not kept current");
    if (!readOk) {
        p.add(kHealthNotRead, set.result != ERROR_SUCCESS ? "the data set is not published"
                                                          : "the data set could not be read whole under its mutex");
        return p.verdict;
    }
    for (const DecodedValue* h : set.records(RecordType::Header))
        checkCondition(p, "overall", h->number("overallCondition"));
    for (const DecodedValue* c : set.records(RecordType::Controller)) {
        std::string who = c->name + " (controller " + std::to_string(c->number("controllerIndex")) + ", " +
                          printableText(c->text("model")) + ")";
        checkCondition(p, who, c->number("condition"));
        if (c->number("controllerStatus") == kControllerFailed)
            p.add(kHealthFailed, who + ": status " + codeText(CodeSet::ControllerStatus, kControllerFailed));
    }
    for (const DecodedValue* d : set.records(RecordType::AtaDisk)) {
        std::string who = diskName(d);
        checkCondition(p, who, d->number("condition"));
        uint64_t status = d->number("status");
        if (status == kDiskCommandFailedOrFailedMember || status == kDiskWornOut)
            p.add(kHealthFailed, who + ": status " + codeText(CodeSet::DiskStatus, status));
        if (status == kDiskThresholdOrDegradedMember)
            p.add(kHealthDegraded, who + ": status " + codeText(CodeSet::DiskStatus, status));
        uint64_t used = d->number("wearUsed");
        uint64_t wear = d->number("wearStatus");
        bool wornByUse = used != kUnknown && used >= kHealthWearLimit;
        bool wornByStatus = wear >= kWear95 && codeWord(CodeSet::WearStatus, wear).known;
        if (wornByUse || wornByStatus)
            p.add(kHealthWorn, who + ": wear " + codeText(CodeSet::WearStatus, wear) +
                                   (used != kUnknown ? ", " + percent(used) + " of the rated wear used" : ""));
    }
    for (const DecodedValue* l : set.records(RecordType::LogicalDrive)) {
        std::string who = l->name + " (controller " + std::to_string(l->number("controllerIndex")) + ", drive " +
                          std::to_string(l->number("logicalDriveIndex")) + ", " +
                          codeWordText(CodeSet::RaidLevel, l->number("raidLevel")) + ")";
        checkCondition(p, who, l->number("condition"));
        uint64_t status = l->number("status");
        if (status == kDriveFailed) p.add(kHealthFailed, who + ": status " + codeText(CodeSet::DriveStatus, status));
        if (status == kDriveDegraded || status == kDriveRebuilding)
            p.add(kHealthDegraded, who + ": status " + codeText(CodeSet::DriveStatus, status));
    }
    return p.verdict;
}

std::string healthText(const HealthVerdict& v) {
    std::string out;
    for (const HealthProblem& p : v.problems) out += std::string(lineTag(p.bit)) + ": " + p.text + "\n";
    std::string verdict = (v.status & kHealthFailed)                          ? "FAILED"
                          : (v.status & (kHealthDegraded | kHealthWorn))      ? "DEGRADED"
                          : (v.status & (kHealthNotRead | kHealthNotRunning)) ? "UNKNOWN"
                                                                              : "PASSED";
    out += "verdict: " + verdict + ", exit status " + std::to_string(v.status);
    std::string bits;
    for (unsigned bit = 1; bit <= kHealthWorn; bit <<= 1)
        if (v.status & bit) bits += (bits.empty() ? "" : ", ") + std::to_string(bit) + " " + bitName(bit);
    if (!bits.empty()) out += " (" + bits + ")";
    return out + "\n";
}
