// The health of the storage in one verdict, as disk-health tools give it: one line per problem and an exit status
// whose bits a scheduled job or a monitoring agent tests without reading the text.
#pragma once

#include <string>
#include <vector>

#include "dataset/dataset_decode.h"
#include "views/prometheus_text.h"

// The exit-status bits; 1 and 2 are those of every view (not read, refused).
constexpr unsigned kHealthNotRead = 1;
constexpr unsigned kHealthRefused = 2;
constexpr unsigned kHealthNotRunning = 4;
constexpr unsigned kHealthDegraded = 8;
constexpr unsigned kHealthFailed = 16;
constexpr unsigned kHealthWorn = 32;

// Rated wear used, in hundredths of a percent, from which an SSD counts as worn.
constexpr uint64_t kHealthWearLimit = 9500;

struct HealthProblem {
    unsigned bit = 0;
    std::string text;
};

struct HealthVerdict {
    unsigned status = 0;  // the OR of the problems' bits
    std::vector<HealthProblem> problems;
};

// readOk: the data set was read whole (under its mutex); running: what the probe of the sub-service found, with why.
HealthVerdict assessHealth(const DecodedDataSet& set, bool readOk, SubServiceState running,
                           const std::string& runningWhy);
// The problems, one a line, and "verdict: ..." with the exit status and its bits.
std::string healthText(const HealthVerdict& verdict);
