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
    bool full = false;    // the whole data set after every step that changed it, not only what changed
    HostConfig host;
    std::vector<StepOutcome> steps;
    DataSetRead final;    // after the last step, with the keys' volatility probed
};

void printRunText(std::ostream& out, const RunReport& report);
void printRunJson(std::ostream& out, const RunReport& report);
