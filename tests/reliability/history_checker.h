// The checker of random histories: a random machine of every kind the simulator has, a random history on it
// (hot-plug, SMART and wear, RAID sets changing, request faults of the machine's fault record, the Win32 layer's
// heap, kernel-object and registry faults, collects, stops and starts), then every fault healed and two polls;
// what is published must then be what a fresh start-up and first refresh publish on the final machine, records
// matched by what identifies a device and the fields that depend on the history compared by their own rule
// (docs/reliability.md lists them). During the history and across the heal, two polls in a row that each follow a
// wake in which nothing changed and no fault was armed must ask the same requests. A failing history is shrunk and
// written as a machine file with its script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

struct HistoryCase {
    nlohmann::json machine;  // a machine file without its script
    std::vector<nlohmann::json> steps;
};

struct HistoryFigures {
    uint64_t histories = 0;
    uint64_t steps = 0;
    uint64_t recordFaults = 0;  // request faults armed
    uint64_t layerFaults = 0;   // heap, kernel-object and registry faults armed
    uint64_t firings = 0;       // request faults that acted
    uint64_t quietPairs = 0;    // two quiet polls in a row compared
};

// The history of one seed.
HistoryCase generateHistory(uint64_t seed);

// Runs the history and checks it: empty when it converged, else what differed (its first line names the check).
std::string runHistory(const HistoryCase& history, HistoryFigures* figures = nullptr);

// The shortest history found that still fails the same check, fewer steps and fewer devices.
HistoryCase shrinkHistory(const HistoryCase& history, const std::string& failure);

// The machine file with the steps as its script.
nlohmann::json historyFile(const HistoryCase& history);
HistoryCase historyFromFile(const nlohmann::json& file);

// Sets up the host's configuration key; call once per process before running histories.
void prepareHistoryHost();
