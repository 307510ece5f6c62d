// What vlmide-sim shows of a run: for a person, each step with its result and events and the data set whenever it
// changed; with --json, the same as one document (docs/json-format.md).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "dataset/dataset_decode.h"
#include "dataset/dataset_read.h"
#include "host_config.h"
#include "script_runner.h"

struct RunReport {
    std::string machine;  // what the machine came from, for the reader
    bool builtIn = false;
    bool full = false;  // the whole data set after every step that changed it, not only what changed
    HostConfig host;
    std::vector<StepOutcome> steps;
    DataSetRead final;  // after the last step, with the keys' volatility probed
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
// What the text so far has shown of the data set: unless full, a step after the first that published lists only
// its changes against it, and the end shows the data set whole again.
struct TextProgress {
    bool shown = false;
    DecodedDataSet previous;
};
void printStepText(std::ostream& out, size_t index, const StepOutcome& step, const RunCounts* counts, bool full,
                   TextProgress* progress);
void printRunTextEnd(std::ostream& out, const RunReport& report, const TextProgress& progress);
void printRunJsonStart(std::ostream& out, const RunReport& report);
void printStepJson(std::ostream& out, size_t index, const StepOutcome& step, const RunCounts* counts);
void printRunJsonEnd(std::ostream& out, const RunReport& report, bool anySteps);
