// A machine file's "script": the steps a host plays against the sub-service on that machine (docs/tools.md).
// The section is checked whole when the machine file is loaded, so that a mistake is refused with its place
// ("script[2].ms: expected a number from 0 to 600000") before anything runs.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "machine/machine.h"

enum class SimStepKind {
    Start,      // code 1 with the host's configuration key
    Control,    // codes 2, 3, 4, 5, or any other code without a parameter
    Collect,    // signals the collect event as another process of the agent would
    HoldMutex,  // takes the data-set mutex from outside and holds it for ms, while the next steps run
    Wait,       // ms
    Change,     // a change to the machine, made by the model that registered it
};

struct SimScriptStep {
    SimStepKind kind = SimStepKind::Start;
    std::string name;   // as the script writes it: "start", "pollNow", "code", "collect", ...
    std::string place;  // "script[3]"
    unsigned code = 0;  // Start and Control
    unsigned ms = 0;    // HoldMutex and Wait
    // Collect: wait until the refresh the signal caused has published. It is known to have run when it has sent
    // its first request (after the one phy information request per CSMI controller that hot-plug reconciliation
    // sends before it) or, with `requests`, when the machine has answered that many more requests, and the worker
    // has then given back the data-set mutex; at most timeoutMs.
    bool waitForRefresh = true;
    unsigned requests = 0;
    unsigned timeoutMs = 5000;
    std::string change;        // Change: its registered name
    nlohmann::json arguments;  // Change: the step without "step", "change" and "comment"
    std::string comment;
};

constexpr unsigned kScriptMaxMs = 600000;

// Parses a script (an array of steps). `place` names the array ("script", "--script"). Change steps are checked
// for a registered name only; simCheckScriptChanges checks their arguments against a loaded machine.
bool simParseScript(const nlohmann::json& script, const std::string& place, std::vector<SimScriptStep>* steps,
                    std::string& error);
bool simCheckScriptChanges(const std::vector<SimScriptStep>& steps, SimMachine& machine, std::string& error);
// Whether the script's outcome depends on time: it waits, holds the mutex, or signals without waiting.
bool simScriptIsTimed(const std::vector<SimScriptStep>& steps);
