// What vlmide-sim shows of a run: for a person, each step with its result and events and the data set whenever it
// changed; with --json, the same as one document (docs/json-format.md).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "dataset_read.h"
#include "host_config.h"
#include "script_runner.h"

struct RunReport {
    std::string machine;  // what the machine came from, for the reader
    bool builtIn = false;
    HostConfig host;
    std::vector<StepOutcome> steps;
    DataSetRead final;    // after the last step, with the keys' volatility probed
};

void printRunText(std::ostream& out, const RunReport& report);
void printRunJson(std::ostream& out, const RunReport& report);

// What --stats adds to each step: the counts a leak would grow (heap blocks only natively; -1 where not known)
// and how long the step took.
struct RunCounts {
    long heapBlocks = -1;
    unsigned deviceHandles = 0;
    unsigned kernelHandles = 0;
    unsigned ms = 0;
};
std::string countsText(const RunCounts& counts);

// The same output in parts, for a run shown step by step as it goes: the start (the machine and the host key; for
// JSON the document's head), each step as it finishes, and the end (report.final).
void printRunTextStart(std::ostream& out, const RunReport& report);
void printStepText(std::ostream& out, size_t index, const StepOutcome& step, const RunCounts* counts);
void printRunTextEnd(std::ostream& out, const RunReport& report);
void printRunJsonStart(std::ostream& out, const RunReport& report);
void printStepJson(std::ostream& out, size_t index, const StepOutcome& step, const RunCounts* counts);
void printRunJsonEnd(std::ostream& out, const RunReport& report, bool anySteps);
