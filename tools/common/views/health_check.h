// The health of the storage in one verdict, as disk-health tools give it: one line per problem and an exit status
// whose bits a scheduled job or a monitoring agent tests without reading the text.
#pragma once

#include <string>
#include <vector>

#include "dataset/dataset_decode.h"
#include "dataset/publication_time.h"
#include "views/prometheus_text.h"

// The exit-status bits; 1 and 2 are those of every view (not read, refused).
constexpr unsigned kHealthNotRead = 1;
constexpr unsigned kHealthRefused = 2;
constexpr unsigned kHealthNotRunning = 4;
constexpr unsigned kHealthDegraded = 8;
constexpr unsigned kHealthFailed = 16;
constexpr unsigned kHealthWorn = 32;
constexpr unsigned kHealthNotWhole = 64;  // a value that cannot be decoded, a key of the data set missing

// Rated wear used, in hundredths of a percent, from which an SSD counts as worn.
constexpr uint64_t kHealthWearLimit = 9500;

struct HealthProblem {
    unsigned bit = 0;
    std::string value;   // the value it is about ("AtaDisk002", "Device\\Identification0"); empty for the data set
    std::string place;   // the value with what it names: "AtaDisk002 (controller 0, disk 2, QX SSD 120 QXS0000120)"
    std::string reason;  // "status 5 worn out"
    std::string text;    // place: reason
};

struct HealthVerdict {
    unsigned status = 0;  // the OR of the problems' bits
    std::vector<HealthProblem> problems;
};

// readOk: the data set was read whole (under its mutex); running: what the probe of the sub-service found, with why.
// age: the worker's liveness as judged from its status record; stale or not polling adds bit 4.
HealthVerdict assessHealth(const DecodedDataSet& set, bool readOk, SubServiceState running,
                           const std::string& runningWhy, const PublicationAge* age = nullptr);
// The problems, one a line, and "verdict: ..." with the exit status and its bits.
std::string healthText(const HealthVerdict& verdict);
// The problems alone, one a line (what -q prints).
std::string healthProblemsText(const HealthVerdict& verdict);
// "PASSED", "DEGRADED", "FAILED" or "UNKNOWN" for a status.
const char* healthVerdictWord(unsigned status);
// The meaning of one bit, as the verdict line names it ("degraded", "the data set is not whole").
const char* healthBitName(unsigned bit);
// The word a problem's line starts with ("failed", "stale", "not whole").
const char* healthLineTag(unsigned bit);
// The verdict restricted to one value's problems and those of the data set as a whole.
HealthVerdict healthOfValue(const HealthVerdict& verdict, const std::string& value);
