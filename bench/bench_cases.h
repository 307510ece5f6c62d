// The measurements, each paired with its baseline in the same run: one step of the subject and one of the
// baseline alternate, so that whatever slows the machine meanwhile slows both. The native benchmark (Google
// Benchmark) and the Windows one (its own loop, under Wine) run the same cases.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "machine/subservice_loader.h"

// The times of every step. The figures are medians, so that a step another process of the shared machine
// preempted weighs no more than any other.
struct BenchTotals {
    std::vector<double> subjectNs;
    std::vector<double> baselineNs;
    void add(double subject, double baseline) {
        subjectNs.push_back(subject);
        baselineNs.push_back(baseline);
    }
    size_t steps() const { return subjectNs.size(); }
    double subjectMedian() const;
    double baselineMedian() const;
    double ratio() const;
};

struct BenchCase {
    std::string name;
    std::string goal;      // the ratio to stay within, as text for the report
    double goalRatio = 0;  // 0: no goal, only reported
    unsigned steps = 0;    // steps of a full run
    unsigned shortSteps = 0;
    // Sets the case up; false with a message when it cannot run.
    std::function<bool(std::string*)> setUp;
    // One step: adds the subject's and the baseline's time to the totals.
    std::function<void(BenchTotals*)> step;
    std::function<void()> tearDown;
};

// A case with its name, goal and step counts; setUp, step and tearDown are the caller's to give.
BenchCase benchCaseNamed(std::string name, std::string goal, double goalRatio, unsigned steps, unsigned shortSteps);

// The handshake rounds of codes 3 and 5 while idle against a bare hand-over between two threads; the publication
// of a refresh against the bare value writes; refreshes of 8, 128 and 255 disks with and without solid-state disks
// against the devices' summed latency.
std::vector<BenchCase> benchCases(SubServiceControlFn control);

// Nanoseconds of a monotonic clock.
uint64_t benchNow();

// One result as a line of JSON: {"name", "goal", "goalRatio", "ratio", "subjectNs", "baselineNs", "steps"}, the
// median times of a step. scripts/bench.sh reads these lines from both builds.
std::string benchResultLine(const BenchCase& c, const BenchTotals& totals);
