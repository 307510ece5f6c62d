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

// The times of every step. Each figure is the median of the steps' own ratios, subject over baseline, given with
// their least and greatest and the number of steps: a step another process of the shared machine preempted moves
// one ratio, not the figure. A case may also keep, per step, what the machine itself took (the time its delayed
// requests really slept), reported beside the figure as a measure of the machine, not of the product.
struct BenchTotals {
    std::vector<double> subjectNs;
    std::vector<double> baselineNs;
    std::vector<double> machineNs;
    // Counts a case reports with its figure (the requests of a step, say), by name.
    std::vector<std::pair<std::string, double>> facts;
    void add(double subject, double baseline) {
        subjectNs.push_back(subject);
        baselineNs.push_back(baseline);
    }
    void add(double subject, double baseline, double machine) {
        add(subject, baseline);
        machineNs.push_back(machine);
    }
    void fact(const std::string& name, double value);
    size_t steps() const { return subjectNs.size(); }
    double subjectMedian() const;
    double baselineMedian() const;
    // The median, least and greatest of subject / baseline over the steps.
    double ratio() const;
    double ratioMin() const;
    double ratioMax() const;
    // The median of subject / machine over the steps; 0 when the case keeps no machine time.
    double machineRatio() const;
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

// The handshake rounds of codes 3 and 5 while idle against a bare hand-over between two threads, without and with
// a CSMI controller of 32 phys to reconcile (as it is, with a phy's change count moved, with a device plugged);
// the publication of a refresh against the bare value writes; refreshes of 8, 128 and 255 disks with and without
// solid-state disks against the time their requests really slept plus the registry calls a refresh has to make,
// made bare; natively, the registry calls of a refresh counted against those. `placement` says where the program
// and wineserver run ("native", "one core", "unpinned"): the refreshes' goal depends on it.
std::vector<BenchCase> benchCases(SubServiceControlFn control, const std::string& placement);

// Nanoseconds of a monotonic clock.
uint64_t benchNow();

// One result as a line of JSON: {"name", "goal", "goalRatio", "ratio", "ratioMin", "ratioMax", "subjectNs",
// "baselineNs" (the median times of a step), "steps", "placement", and "machineRatio" and "facts" when the case
// keeps them}. `placement` says where the program and wineserver ran ("one core", "unpinned"; natively
// "native"). scripts/bench.sh reads these lines from both builds.
std::string benchResultLine(const BenchCase& c, const BenchTotals& totals, const std::string& placement);

// The wineserver requests of one steady refresh, for a run under WINEDEBUG=+server: on the 255-disk machine and on
// a CSMI controller of 32 phys whose every change count moved, code 5 while polling, between two registry opens of
// keys that do not exist ("vlmide-request-count-begin-WHAT", "-end-WHAT"), and the refresh's required registry
// calls made bare between "vlmide-request-count-bare-begin-WHAT" and "-bare-end-WHAT". scripts/bench.sh counts the
// trace's requests between them. Returns false with a message.
bool benchCountRequests(SubServiceControlFn control, std::string* message);
