// Plays a script against the loaded sub-service on the installed machine, as the host agent and the agent's other
// processes would: control codes, the collect event, the data-set mutex held from outside, waits, and changes to
// the machine. After each step it keeps the step's result, the events reported since the step before, and the
// published data set when it changed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dataset/dataset_read.h"
#include "machine/machine_script.h"
#include "machine/sim_vlstrutl.h"
#include "machine/subservice_loader.h"

struct StepOutcome {
    std::string name;
    std::string place;
    std::string comment;
    bool hasCode = false;
    unsigned code = 0;
    DWORD result = 0;
    std::vector<SimEvent> events;
    std::string detail;              // what the step did beyond its result, for a person
    unsigned requests = 0;           // requests the machine answered while the step ran
    bool subServiceRunning = false;  // a worker's collect event exists after the step
    bool dataSetChanged = false;
    DataSetRead dataSet;  // the data set after the step, when it changed
    WorkerStatusCopy status;  // the worker's status record after the step, read with the data set
};

struct ScriptContext {
    SubServiceControlFn control = nullptr;
    HKEY* hostKey = nullptr;
    SimMachine* machine = nullptr;
};

// Runs every step, handing each outcome to the sink as the step finishes (in step order, nothing kept). When it
// returns, every mutex holder it started has let go.
using StepSink = std::function<void(size_t index, const StepOutcome& outcome)>;
void runScript(const ScriptContext& context, const std::vector<SimScriptStep>& steps, const StepSink& sink);
// The same, with the outcomes kept.
std::vector<StepOutcome> runScript(const ScriptContext& context, const std::vector<SimScriptStep>& steps);
