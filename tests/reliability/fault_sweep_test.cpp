// Every fault point swept: on each example machine, a start-up, start polling and a scenario of polls in which the
// machine changes (a disk going bad, an SSD wearing, a CSMI disk pulled, missed, removed and plugged back, a RAID
// set degrading and rebuilding, a failed disk swapped on its phy), through the entry point, with the Nth heap
// allocation, the Nth kernel-object creation or the Nth registry call failing, for every N until nothing fails any
// more; then the stop, with each of its handle calls failing in turn. Each point is classified by the call it hit (the layer's trace of the
// fault-free run) and held to what that failure must give: the start-up's or the stop's result and exactly the
// reports named for its class, nothing leaked, and after a fault past start-up one fault-free poll publishing the
// fault-free bytes. The figures are printed (docs/reliability.md gives them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dataset/publish.h"
#include "dataset/records.h"
#include "dataset/registry_tree.h"
#include "device/device_handle.h"
#include "device/identify_layout.h"
#include "device/inquiry_layout.h"
#include "device/read_log_ext.h"
#include "device/smart_layout.h"
#include "device/xide_layout.h"
#include "discovery/csmi_logical_drives.h"
#include "discovery/option_rom.h"
#include "entry/sub_service.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "platform/csmi_layout.h"
#include "vlwin32.h"
#include "vlwin32_test.h"

namespace {

using nlohmann::json;

constexpr char kHostKey[] = "SOFTWARE\\VelmarStorage\\fault-sweep";
constexpr char kIde[] = "SYSTEM\\VelmarStorage\\Ide";
constexpr LSTATUS kRegistryFault = ERROR_ACCESS_DENIED;
constexpr char kMutexName[] = "VelmarTelvaneIDEDataSetMutex";

enum class Fault { heap, kernelObject, registry, stopHandle };

const char* faultName(Fault f) {
    switch (f) {
        case Fault::heap: return "heap allocation";
        case Fault::kernelObject: return "kernel-object creation";
        case Fault::registry: return "registry call";
        case Fault::stopHandle: return "stop's handle call";
    }
    return "";
}

const char* traceKind(Fault f) {
    switch (f) {
        case Fault::heap: return "heap ";
        case Fault::kernelObject: return "object ";
        case Fault::registry: return "registry ";
        case Fault::stopHandle: return "";
    }
    return "";
}

void arm(Fault f, unsigned nth) {
    switch (f) {
        case Fault::heap: vlw32FailAllocation(nth); break;
        case Fault::kernelObject: vlw32FailObjectCreation(nth); break;
        case Fault::registry: vlw32FailRegistryCall(nth, kRegistryFault); break;
        case Fault::stopHandle: break;
    }
}

unsigned long callsSoFar(Fault f) {
    switch (f) {
        case Fault::heap: return vlw32AllocationCount();
        case Fault::kernelObject: return vlw32ObjectCreationCount();
        case Fault::registry: return vlw32RegistryCallCount();
        case Fault::stopHandle: return 0;
    }
    return 0;
}

// The stop's handle calls that can fail, each counted on its own.
const char* const kHandleCalls[] = {"SetEvent", "WaitForSingleObject", "CloseHandle"};

// What can leak: heap blocks, the machine's device handles, kernel handles.
struct Counts {
    long heapBlocks;
    unsigned deviceHandles;
    unsigned kernelHandles;
    bool operator==(const Counts&) const = default;
};

Counts counts() { return Counts{vlw32LiveBlocks(), simOpenHandles(), vlw32OpenKernelHandles()}; }

std::string describe(const Counts& c) {
    return std::to_string(c.heapBlocks) + " heap blocks, " + std::to_string(c.deviceHandles) + " device handles, " +
           std::to_string(c.kernelHandles) + " kernel handles";
}

// The published set: "key\value" to its type and bytes.
using Published = std::map<std::string, std::vector<BYTE>>;

Published readPublished() {
    std::vector<RegistryKeyCopy> keys;
    Published published;
    if (readRegistryTree(HKEY_LOCAL_MACHINE, kIde, &keys, false) != ERROR_SUCCESS) return published;
    for (const RegistryKeyCopy& key : keys) {
        published[key.path + "\\"];
        for (const RegistryValueCopy& value : key.values) {
            std::vector<BYTE> bytes = value.data;
            bytes.insert(bytes.begin(), static_cast<BYTE>(value.type));
            published[key.path + "\\" + value.name] = bytes;
        }
    }
    return published;
}

std::string eventText(DWORD code, const char* text, DWORD number) {
    char line[320];
    std::snprintf(line, sizeof line, "0x%08X %s %s", code, text != nullptr ? text : "-",
                  (number > 0xFFFF ? "0x" +
                                         [&] {
                                             char hex[16];
                                             std::snprintf(hex, sizeof hex, "%08X", number);
                                             return std::string(hex);
                                         }()
                                   : std::to_string(number))
                      .c_str());
    return line;
}

std::vector<std::string> takeEvents() {
    std::vector<std::string> lines;
    for (const SimEvent& e : simEvents())
        lines.push_back(eventText(e.code, e.hasText ? e.text.c_str() : nullptr, e.number));
    simClearEvents();
    return lines;
}

// One step of a scenario: changes to the machine, then a poll (code 5).
struct Step {
    std::vector<json> changes;
    // Before the changes, a value past the list is left in the AtaDisk key, as another party or an earlier start
    // whose reset failed leaves one: only a reset of the key empties it, since no shrink follows to recreate it.
    bool strayDiskValue = false;
};

// The scenario of each example machine: every change that a failed registry write or a failed allocation could
// leave standing, each followed by a poll.
std::vector<Step> scenarioOf(const std::string& machine) {
    auto change = [](const char* text) { return json::parse(text); };
    if (machine == "example-machine.json") {
        return {
            {},
            {{change(R"({"change": "smartVerdict", "disk": "adapterDisk", "verdict": "failing"})")}},
            {{change(R"({"change": "wearLog", "disk": "secondarySsd", "page": {"powerOnHours": 9000,
                         "enduranceUsed": 9500}})")}},
            {{change(R"({"change": "csmiPull", "port": 5, "phy": 2})")}},  // missed once
            {},                                                            // missed again: removed
            {{change(R"({"change": "csmiPlug", "port": 5, "phy": 2, "disk": "raidPhy2"})")}},
            {{change(R"({"change": "csmiRaidDrive", "port": 5, "set": 0, "serialNumber": "9QM1EFGH",
                         "status": "failed"})"),
              change(R"({"change": "csmiRaidSetStatus", "port": 5, "set": 0, "status": "degraded"})")}},
            {{change(R"({"change": "csmiRaidDrive", "port": 5, "set": 0, "serialNumber": "9QM1EFGH",
                         "status": "rebuilding"})"),
              change(R"({"change": "csmiRaidSetStatus", "port": 5, "set": 0, "status": "rebuilding"})")}},
            {{change(R"({"change": "csmiRaidDrive", "port": 5, "set": 0, "serialNumber": "9QM1EFGH",
                         "status": "ok"})"),
              change(R"({"change": "csmiRaidSetStatus", "port": 5, "set": 0, "status": "ok"})"),
              change(R"({"change": "smartVerdict", "disk": "adapterDisk", "verdict": "good"})")}},
        };
    }
    if (machine == "ide-raid-machine.json") {
        return {
            {},
            {{change(R"({"change": "xideMemberFails", "port": 1, "drive": 0, "device": 1})")}},
            {{change(R"({"change": "xideRebuildStart", "port": 1, "drive": 0, "device": 1})")}},
            {{change(R"({"change": "xideRebuildEnd", "port": 1, "drive": 0})")}},
            {{change(R"({"change": "smartVerdict", "disk": "boot", "verdict": "failing"})")}},
            {{change(R"({"change": "smartVerdict", "disk": "boot", "verdict": "good"})")}},
            // The stripe deleted: the LogicalDrive list shrinks, its key deleted and created again.
            {{change(R"({"change": "xideDriveDeleted", "port": 1, "drive": 1})")}},
        };
    }
    if (machine == "csmi-disk-swap.json") {
        // The failed disk of the RAID 1 set swapped for another on the same phy between two polls: the phy never
        // reports empty, its change count moves, and the disk is identified again.
        return {
            {},
            {{change(R"({"change": "csmiRaidSetStatus", "port": 5, "set": 0, "status": "degraded"})"),
              change(R"({"change": "csmiRaidDrive", "port": 5, "set": 0, "serialNumber": "9QM1EFGH",
                         "status": "failed"})")}},
            {{change(R"({"change": "csmiPlug", "port": 5, "phy": 1, "disk": "replacement"})"),
              change(R"({"change": "csmiRaidSetDelete", "port": 5, "set": 0})"),
              change(R"({"change": "csmiRaidSetCreate", "port": 5, "set": {"index": 0, "capacityMb": 476837,
                         "stripeSizeKb": 64, "raidType": 2, "status": 2, "drives": [{"model": "ST3500320NS",
                         "serialNumber": "9QM1ABCD", "status": 0, "usage": 1}, {"model": "ST3500320NS",
                         "serialNumber": "9QM2WXYZ", "status": 1, "usage": 1}]}})")}},
            {},
        };
    }
    if (machine == "csmi-hot-plug-mends.json") {
        // Two controllers: a set deleted above the walk, the set count changing, a disk on a phy no longer listed
        // and a pulled one removed in the same pass (the key reset while the list shrinks), and a re-seat.
        return {
            {},
            {{change(R"({"change": "csmiRaidSetCount", "port": 2, "count": 1})"),
              change(R"({"change": "csmiRaidSetDelete", "port": 2, "set": 2})")}},
            {{change(R"({"change": "csmiRaidSetCount", "port": 2, "count": 3})")}},
            {{change(R"({"change": "csmiPhyCount", "port": 2, "count": 2})"),
              change(R"({"change": "csmiPull", "port": 3, "phy": 0})")}},
            {},
            {{change(R"({"change": "csmiPlug", "port": 3, "phy": 1, "disk": "same"})")}},
            {},
            // A re-seat whose count stays: the pull marks a reset that no shrink accompanies, so a stray value goes
            // only if a reset whose delete failed stays due for the plug's publication.
            {{change(R"({"change": "csmiPull", "port": 3, "phy": 1})")}, true},
            {{change(R"({"change": "csmiPlug", "port": 3, "phy": 1, "disk": "same"})")}},
        };
    }
    return {{}, {}};
}

void applyChange(json change, SimMachine& machine) {
    std::string name = change["change"].get<std::string>();
    change.erase("change");
    const SimMachineChange* c = simFindMachineChange(name);
    ASSERT_NE(c, nullptr) << name;
    std::string error;
    ASSERT_TRUE(c->apply(change, machine, error)) << name << ": " << error;
}

// Leaves a value past the list in the AtaDisk key with the sweep's fault held back and the trace paused, so that
// the run's fault points stay the system's own calls: the registry calls it makes are returned, to be left out of
// the run's count. A fault not yet met is armed again for the calls it still has to let through.
unsigned long leaveStrayDiskValue(Fault fault, unsigned nth, unsigned long systemCalls, bool tracing,
                                  std::vector<std::string>* trace);

struct SweepRun {
    std::vector<DWORD> results;  // start, then each command sent, the stop last
    std::vector<std::string> events;
    Published published;  // after the fault-free poll that follows the faults
    Counts before{};      // before the run: what earlier runs left for good
    Counts afterStop{};
    Counts afterEmptyStart{};
    unsigned long callsArmed = 0;  // calls of the fault's kind while it was armed
    unsigned long callsInStartUp = 0;
    std::vector<std::string> trace;  // the fault points of the fault's kind, while armed (fault-free run)
    std::map<std::string, unsigned long> stopCalls;  // handle calls of the stop
    std::string stopFaultHit;                         // the kind of object the stop's injected failure hit
};

std::vector<std::string> tracedPoints(const char* kind) {
    std::string text(vlw32FaultPointTrace(nullptr, 0), '\0');
    vlw32FaultPointTrace(text.data(), text.size());
    std::vector<std::string> lines;
    size_t at = 0;
    size_t prefix = std::string(kind).size();
    while (at < text.size() && text[at] != '\0') {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        std::string line = text.substr(at, end - at);
        if (line.rfind(kind, 0) == 0) lines.push_back(line.substr(prefix));
        at = end + 1;
    }
    return lines;
}

unsigned long leaveStrayDiskValue(Fault fault, unsigned nth, unsigned long systemCalls, bool tracing,
                                  std::vector<std::string>* trace) {
    arm(fault, 0);
    if (tracing) {
        std::vector<std::string> lines = tracedPoints(traceKind(fault));
        trace->insert(trace->end(), lines.begin(), lines.end());
        vlw32TraceFaultPoints(0);
    }
    unsigned long before = callsSoFar(fault);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, (std::string(kIde) + "\\AtaDisk").c_str(), &key), ERROR_SUCCESS);
    const BYTE stray = 7;
    if (key != nullptr) {
        EXPECT_EQ(RegSetValueExA(key, "AtaDisk0FF", 0, REG_BINARY, &stray, sizeof stray), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    unsigned long own = callsSoFar(fault) - before;
    if (tracing) vlw32TraceFaultPoints(1);
    if (fault != Fault::stopHandle && nth > systemCalls) arm(fault, static_cast<unsigned>(nth - systemCalls));
    return own;
}

class FaultSweep : public ::testing::Test {
public:
    void SetUp() override {
        vlw32ResetRegistry();
        DWORD disposition = 0;
        HKEY config = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kHostKey) + "\\VLMIDE").c_str(), 0, nullptr,
                                  REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &config, &disposition),
                  ERROR_SUCCESS);
        // An hour between polls: every refresh is one the sweep asked for, so runs repeat call for call.
        DWORD timeoutMs = 3600000;
        ASSERT_EQ(RegSetValueExA(config, "Timeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&timeoutMs), 4),
                  ERROR_SUCCESS);
        RegCloseKey(config);
        ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kHostKey, &host), ERROR_SUCCESS);
        // Whatever an earlier start left is released by a start on the empty machine: the counts before every
        // run are those of an empty inventory.
        emptyStartAndStop();
    }
    void TearDown() override {
        disarmAll();
        emptyStartAndStop();
        RegCloseKey(host);
        simUninstallMachine();
    }

    static void disarmAll() {
        vlw32FailAllocation(0);
        vlw32FailObjectCreation(0);
        vlw32FailRegistryCall(0, 0);
        for (const char* call : kHandleCalls) vlw32FailHandleCall(call, 0);
        vlw32TraceFaultPoints(0);
    }

    void emptyStartAndStop() {
        SimMachine empty;
        simUninstallMachine();
        ASSERT_EQ(simInstallMachine(&empty), 0u);
        EXPECT_EQ(SubServiceControl(1, &host), 0u);
        EXPECT_EQ(SubServiceControl(4, nullptr), 0u);
        simUninstallMachine();
        simClearEvents();
    }

    // A start-up, start polling, the scenario's steps, then (disarmed) one more poll, the published set, and a
    // stop. A stop fault (fault stopHandle, nth > 0) fails the nth call of stopCall during the stop alone.
    SweepRun run(const std::filesystem::path& file, Fault fault, unsigned nth, const char* stopCall = nullptr) {
        SweepRun r;
        std::string error;
        std::unique_ptr<SimMachine> machine = simLoadMachineFile(file.string(), error);
        EXPECT_TRUE(machine) << error;
        if (!machine) return r;
        std::vector<Step> steps = scenarioOf(file.filename().string());
        // Disk indexes come from a counter that lives as long as the library: every run starts it at 0, so that
        // runs publish the same indexes.
        while (takeDiskIndex() != 255) {
        }
        simUninstallMachine();
        r.before = counts();
        EXPECT_EQ(simInstallMachine(machine.get()), 0u);
        simClearEvents();
        bool tracing = nth == 0;
        if (tracing) vlw32TraceFaultPoints(1);
        unsigned long before = callsSoFar(fault);
        unsigned long uncounted = 0;  // the sweep's own calls among them
        if (fault != Fault::stopHandle) arm(fault, nth);
        r.results.push_back(SubServiceControl(1, &host));
        r.callsInStartUp = callsSoFar(fault) - before;
        // A start-up that failed leaves nothing to poll; the host still stops it.
        if (r.results[0] == 0) {
            r.results.push_back(SubServiceControl(2, nullptr));
            for (const Step& step : steps) {
                if (step.strayDiskValue)
                    uncounted += leaveStrayDiskValue(fault, nth, callsSoFar(fault) - before - uncounted, tracing,
                                                     &r.trace);
                for (const json& change : step.changes) applyChange(change, *machine);
                r.results.push_back(SubServiceControl(5, nullptr));
            }
        }
        arm(fault, 0);
        r.callsArmed = callsSoFar(fault) - before - uncounted;
        if (tracing) {
            std::vector<std::string> lines = tracedPoints(traceKind(fault));
            r.trace.insert(r.trace.end(), lines.begin(), lines.end());
            vlw32TraceFaultPoints(0);
        }
        if (r.results[0] == 0) r.results.push_back(SubServiceControl(5, nullptr));
        r.published = readPublished();
        std::map<std::string, unsigned long> callsBefore;
        for (const char* call : kHandleCalls) callsBefore[call] = vlw32HandleCallCount(call);
        if (fault == Fault::stopHandle && nth != 0) vlw32FailHandleCall(stopCall, nth);
        r.results.push_back(SubServiceControl(4, nullptr));
        if (fault == Fault::stopHandle && nth != 0) r.stopFaultHit = vlw32InjectedHandleObject();
        for (const char* call : kHandleCalls) vlw32FailHandleCall(call, 0);
        for (const char* call : kHandleCalls) r.stopCalls[call] = vlw32HandleCallCount(call) - callsBefore[call];
        r.events = takeEvents();
        r.afterStop = counts();
        emptyStartAndStop();
        r.afterEmptyStart = counts();
        return r;
    }

    HKEY host = nullptr;
};

std::string resultText(DWORD result) {
    char text[16];
    std::snprintf(text, sizeof text, result > 0xFFFF ? "0x%08X" : "%u", result);
    return text;
}

// The reports of r that the fault-free run does not make, in r's order.
std::vector<std::string> extraEvents(const SweepRun& clean, const SweepRun& r) {
    std::map<std::string, int> seen;
    for (const std::string& e : clean.events) seen[e]++;
    std::vector<std::string> extra;
    for (const std::string& e : r.events) {
        if (seen[e] > 0) {
            seen[e]--;
            continue;
        }
        extra.push_back(e);
    }
    return extra;
}

std::vector<std::string> missingEvents(const SweepRun& clean, const SweepRun& r) {
    std::map<std::string, int> seen;
    for (const std::string& e : r.events) seen[e]++;
    std::vector<std::string> missing;
    for (const std::string& e : clean.events)
        if (seen[e]-- <= 0) missing.push_back(e);
    return missing;
}

// What a failure of one class must give.
struct Expected {
    std::string pointClass;  // for the figures
    DWORD start = 0;
    std::vector<std::string> reports;  // exactly these, in this order (the stop's cascade is added to them)
    bool republished = true;           // the fault-free poll after it publishes the fault-free bytes
    bool repeatsMutexReport = false;   // a worker without its mutex reports every guarded refresh
    // Kernel handles the failure leaves open for good: a close that failed, or a worker ended forcibly before it
    // closed its named objects (a range where that races with the worker's own end).
    int kernelHandlesLeft = 0;
    int kernelHandlesLeftAtMost = 0;
    bool known = true;
    DWORD startOr = 0xFFFFFFFE;  // a second start-up result the class allows
    // Reports a race of the two threads may add, each at most once, anywhere.
    std::vector<std::string> mayReport;
    // Kernel handles the stop may still hold when it returns (the worker closes them after): 0 or 2.
    int closingAfterStop = 0;
};

// A class's usual fields, the rest left at their defaults (set by name where a class needs them).
Expected expected(std::string pointClass, DWORD start, std::vector<std::string> reports, bool republished = true,
                  bool repeatsMutexReport = false) {
    Expected e;
    e.pointClass = std::move(pointClass);
    e.start = start;
    e.reports = std::move(reports);
    e.republished = republished;
    e.repeatsMutexReport = repeatsMutexReport;
    return e;
}

const char* const kListKeys[] = {"VelmarStorage\\Ide\\Device", "VelmarStorage\\Ide\\Controller",
                                 "VelmarStorage\\Ide\\AtaDisk", "VelmarStorage\\Ide\\AtapiDevice",
                                 "VelmarStorage\\Ide\\LogicalDrive"};

bool isListKey(const std::string& name) {
    return std::any_of(std::begin(kListKeys), std::end(kListKeys), [&](const char* k) { return name == k; });
}

// "RegOpenKeyExA SYSTEM" to its function and name.
void splitCall(const std::string& line, std::string* function, std::string* name) {
    size_t space = line.find(' ');
    *function = line.substr(0, space);
    *name = space == std::string::npos ? "" : line.substr(space + 1);
}

std::string at(const std::vector<std::string>& trace, long i) {
    return i >= 0 && i < static_cast<long>(trace.size()) ? trace[static_cast<size_t>(i)] : "";
}

constexpr char kAtaDiskKey[] = "VelmarStorage\\Ide\\AtaDisk";

// The values of the list key keyName that its writer sets in the run of calls from "from" on ("AtaDisk000", ...:
// the layer traces a value's name with the key's last part as its prefix).
long valuesWritten(const std::vector<std::string>& trace, long from, const std::string& keyName) {
    std::string prefix = "RegSetValueExA " + keyName.substr(keyName.rfind('\\') + 1);
    long n = 0;
    for (long j = from; j < static_cast<long>(trace.size()) && trace[static_cast<size_t>(j)].rfind(prefix, 0) == 0;
         ++j)
        ++n;
    return n;
}

// The values that the writer's last run before "before" set.
long valuesWrittenBefore(const std::vector<std::string>& trace, long before, const std::string& keyName) {
    std::string prefix = "RegSetValueExA " + keyName.substr(keyName.rfind('\\') + 1);
    long j = before - 1;
    while (j >= 0 && trace[static_cast<size_t>(j)].rfind(prefix, 0) != 0) --j;
    long n = 0;
    for (; j >= 0 && trace[static_cast<size_t>(j)].rfind(prefix, 0) == 0; --j) ++n;
    return n;
}

// Whether the publication that opens SYSTEM at i carries out a due reset of the AtaDisk key: its AtaDisk writer
// deletes the key first. (A refresh deletes it for no other reason: see the AtaDisk reset's class below.)
bool ataDiskResetCarriedOut(const std::vector<std::string>& trace, long i) {
    for (long j = i + 1; j < static_cast<long>(trace.size()); ++j) {
        std::string f, n;
        splitCall(trace[static_cast<size_t>(j)], &f, &n);
        if (f == "RegOpenKeyExA" && n == "SYSTEM") return false;
        if (n == kAtaDiskKey) return f == "RegDeleteKeyA";
    }
    return false;
}

// A registry failure (access denied) by the call it hit and what the calls around it show of its caller.
Expected expectRegistry(const std::vector<std::string>& trace, unsigned nth, bool inStartUp) {
    Expected e;
    long i = static_cast<long>(nth) - 1;
    std::string function, name;
    splitCall(at(trace, i), &function, &name);
    std::string next = at(trace, i + 1), previous = at(trace, i - 1), beforePrevious = at(trace, i - 2);
    const std::string five = "5";
    auto report = [](DWORD code, const std::string& text, const std::string& number) {
        return eventText(code, text == "-" ? nullptr : text.c_str(),
                         static_cast<DWORD>(std::stoul(number, nullptr, 0)));
    };
    if (function == "RegOpenKeyExA" && name == "VLMIDE") {
        e = expected("start-up: the host's VLMIDE key not opened", 5, {report(0x84350E03, "VLMIDE", five)}, true);
    } else if (function == "RegQueryValueExA" && name == "Timeout") {
        e = expected("start-up: Timeout not read", 5, {report(0x84350E04, "Timeout", five)}, true);
    } else if (function == "RegOpenKeyExA" && name == "SYSTEM") {
        if (next == "RegDeleteKeyA VelmarStorage\\Ide\\Device" && inStartUp) {
            e = expected("start-up: SYSTEM not opened for the key reset", 5, {report(0x84350E01, "-", five)}, true);
        } else if (next == "RegOpenKeyExA VelmarStorage\\Ide") {
            e = expected("refresh: SYSTEM not opened for MibStats or SoftwareRevisions", 0, {report(0x84350E01, "-", five)});
            // At start-up the header result replaces the list writers' result; a failed "MibStats" is the
            // start-up's result, a failed "SoftwareRevisions" (after it) too.
            if (inStartUp) e.start = 5;
        } else if (next == std::string("RegCreateKeyExA ") + kWorkerStatusKeyPath) {
            e.pointClass = "SYSTEM not opened for the worker status";
            e.reports = {report(0x84350E01, "-", five)};
        } else if (ataDiskResetCarriedOut(trace, i)) {
            // The publication that was to carry out a reset of the AtaDisk key: the reset's failure is reported
            // after the publication's, and the reset stays due for the next one.
            e = expected("refresh: SYSTEM not opened for the list values and a due AtaDisk reset", 0,
                 {report(0x84350E01, "-", five), report(0x84350E03, "-", five)});
        } else {
            e = expected("refresh: SYSTEM not opened for the list values", 0, {report(0x84350E01, "-", five)});
        }
    } else if (function == "RegOpenKeyExA" && isListKey(name)) {
        e = expected("refresh: a list key not opened", 0, {report(0x84350E03, name, five)});
    } else if (function == "RegOpenKeyExA" && name == "VelmarStorage\\Ide") {
        e = expected("refresh: the Ide key not opened for MibStats or SoftwareRevisions", 0, {report(0x84350E03, name, five)});
        if (inStartUp) e.start = 5;
    } else if (function == "RegCreateKeyExA" && isListKey(name) && previous == "RegDeleteKeyA " + name) {
        bool reset =
            beforePrevious.rfind("RegOpenKeyExA SYSTEM", 0) == 0 || beforePrevious.rfind("RegCreateKeyExA ", 0) == 0;
        if (reset && inStartUp) {
            e = expected("start-up: a list key not created by the key reset", 5, {report(0x84350E02, name, five)});
        } else if (!inStartUp && name == kAtaDiskKey) {
            // Only hot-plug removes disks, and the wake that removes one always finds a mismatch: a refresh
            // deletes and creates the AtaDisk key to carry out the reset that marked. Its failure is the reset's
            // report, and the reset stays due. The writer goes on as without it: when disks have gone it deletes
            // and creates the key once more; otherwise its open finds the key missing, says so once and creates it.
            std::vector<std::string> reports = {report(0x84350E02, name, five)};
            bool fewer = valuesWritten(trace, i + 1, name) < valuesWrittenBefore(trace, i - 1, name);
            if (!fewer) reports.push_back(report(0x84350E03, name, "2"));
            e = expected(fewer ? "refresh: the AtaDisk key not created by the due reset, disks removed"
                       : "refresh: the AtaDisk key not created by the due reset",
                 0, reports);
        } else {
            // The key is missing until the next call that touches it: a writer's open reports it once and creates
            // it again; a shrinking writer deletes and creates it anyway. When the scenario's last publication was
            // the shrink, that open is the fault-free poll's that follows.
            std::vector<std::string> reports = {report(0x84350E03, name, five)};
            bool touched = false;
            for (long j = i + 1; j < static_cast<long>(trace.size()) && !touched; ++j) {
                std::string f, n;
                splitCall(trace[static_cast<size_t>(j)], &f, &n);
                if (n != name) continue;
                touched = true;
                if (f == "RegOpenKeyExA") reports.push_back(report(0x84350E03, name, "2"));
            }
            if (!touched) reports.push_back(report(0x84350E03, name, "2"));
            e = expected("refresh: a shrunk list's key not created again", 0, reports);
        }
    } else if (function == "RegCreateKeyExA" && name == kWorkerStatusKeyPath) {
        // The worker's status record: reported as a key of the publication is, and nothing else changes.
        e.pointClass = "the worker status key not created";
        e.reports = {report(0x84350E02, name, five)};
    } else if (function == "RegSetValueExA" && name == kWorkerStatusValue) {
        e.pointClass = "the worker status not set";
        e.reports = {report(0x84350E03, kWorkerStatusKeyPath, five)};
    } else if ((function == "RegOpenKeyExA" && name.rfind("Hardware\\DeviceMap\\Scsi\\Scsi Port ", 0) == 0) ||
               (function == "RegQueryValueExA" && name == "Driver")) {
        // The port's kind is 0: no controller there, nothing reported; what it held stays unpublished.
        // After start-up only a plugged disk's handle reads it: the disk stays unbuilt, and the next pass tries
        // again.
        if (inStartUp) {
            e = expected("start-up: a port's map entry not read", 0, {}, false);
        } else {
            e = expected("hot-plug: the port's map entry not read for a plugged disk", 0, {});
        }
    } else if (function == "RegCreateKeyExA" && isListKey(name)) {
        e = expected("refresh: a missing list key not created", 0, {});
        e.known = false;
    } else if (function == "RegDeleteKeyA" && isListKey(name)) {
        // Neither reported nor returned; the create that follows opens the key as it is.
        e = expected(inStartUp ? "start-up: a list key not deleted" : "a list key not deleted", 0, {});
    } else if (function == "RegSetValueExA") {
        // Neither reported nor returned; the next write sets the value again ("MibStats": once the condition
        // is found changed again, which a failed write makes sure of).
        e = expected("a value not set", 0, {});
    } else {
        e = expected(function + " " + name, 0, {});
        e.known = false;
    }
    if (inStartUp && e.pointClass.rfind("start-up", 0) != 0) e.pointClass = "start-up " + e.pointClass;
    if (!inStartUp && e.pointClass.rfind("start-up", 0) == 0) e.known = false;
    return e;
}

Expected expectKernelObject(const std::vector<std::string>& trace, unsigned nth) {
    long i = static_cast<long>(nth) - 1;
    std::string line = at(trace, i);
    Expected e;
    if (line == "CreateEventA -" && at(trace, i + 1) == "CreateEventA -") {
        e = expected("command event not created", 0x84350E06, {eventText(0x84350E06, nullptr, 8)});
    } else if (line == "CreateEventA -") {
        e = expected("acknowledge event not created", 0x84350E06, {eventText(0x84350E06, nullptr, 8)});
    } else if (line == "CreateThread") {
        e = expected("worker thread not created", 0x84350E0B, {eventText(0x84350E0B, nullptr, 8)});
    } else if (line == std::string("CreateMutexA ") + kMutexName) {
        // Every guarded refresh after it fails and is reported: nothing is published after start-up.
        e = expected("data-set mutex not created", 0, {eventText(0x84350E09, kMutexName, 8)}, false, true);
    } else if (line.rfind("CreateEventA ", 0) == 0) {
        std::string name = line.substr(13);
        e = expected("collect event not created", 0, {eventText(0x84350E06, name.c_str(), 8)});
    } else {
        e = expected(line, 0, {});
        e.known = false;
    }
    return e;
}

// What a block of that size is, for the figures.
std::string blockName(unsigned long bytes) {
    struct Named {
        unsigned long bytes;
        const char* name;
    };
    static const Named kNamed[] = {
        {sizeof(DeviceHandle), "a device handle"},
        {sizeof(AtaDiskRecord), "a disk record"},
        {sizeof(LogicalDriveRecord), "a logical drive record"},
        {kSmartStatusOutSize, "a SMART status reply"},
        {kSmartIdentifyOutSize, "a SMART IDENTIFY reply"},
        {kLogPageSize, "a log page"},
        {kReadLogExtRequestSize, "a READ LOG EXT request"},
        {kCsmiPhyInfoSize, "the phy information"},
        {kCsmiStpSize + kIdentifyDataSize, "a CSMI STP IDENTIFY request"},
        {kXideIdentifySize, "an XIDE IDENTIFY request"},
        {kXideControllerInfoSize, "the XIDE controller information"},
        {kRomWindowSize, "an option ROM window"},
        {csmiRaidConfigSize(8), "a RAID configuration of 8 drives"},
    };
    for (const Named& n : kNamed)
        if (n.bytes == bytes) return n.name;
    return std::to_string(bytes) + " bytes";
}

// A failed allocation, by its size: the records and the buffers whose failure the start-up returns; every other
// allocation failure is absorbed where it happens and reported nowhere.
Expected expectHeap(const std::vector<std::string>& trace, unsigned nth, bool inStartUp, unsigned long startUpPoints) {
    unsigned long bytes = std::stoul(at(trace, static_cast<long>(nth) - 1));
    std::string size = blockName(bytes);
    if (!inStartUp) {
        // A disk whose phy change count moved is identified again on its own handle (a plugged disk's IDENTIFY
        // follows the allocation of its new handle). An identification that fails keeps the record and stores
        // the count, as for a device that does not answer: a disk swapped in that pass stays published as the
        // old one, by design.
        if (bytes == kCsmiStpSize + kIdentifyDataSize && nth >= 2 &&
            at(trace, static_cast<long>(nth) - 2) != std::to_string(sizeof(DeviceHandle)))
            return expected("after start-up: the IDENTIFY request of a moved change count", 0, {}, false);
        // Every other allocation after start-up is one a later refresh or pass makes again.
        return expected("after start-up: " + size, 0, {});
    }
    // What discovery and the first poll of a disk decide at start-up stays for the life of the inventory: a
    // device left out, a disk left unmonitored.
    Expected e = expected("start-up: " + size, 0, {}, false);
    if (bytes == sizeof(ControllerRecord)) {
        e = expected("start-up: a controller record not allocated, discovery ends", 8, {}, false);
    } else if (bytes == kInquiryBufferSize) {
        e = expected("start-up: the ATAPI pass's inquiry buffer not allocated", 8, {}, false);
    } else if (bytes == sizeof(kSoftwareRevisions)) {
        e = expected("start-up: the SoftwareRevisions buffer not allocated", 8, {}, false);
    } else if (bytes == sizeof(AtapiDeviceRecord)) {
        // The pass result, unless a later record allocation of the same controller succeeded (the trace does not
        // tell controllers apart: with a later record anywhere in the pass, either).
        bool later = false;
        for (unsigned long j = nth; j < startUpPoints && j < trace.size(); ++j)
            if (trace[j] == std::to_string(bytes)) later = true;
        e = expected(later ? "start-up: an ATAPI device record not allocated, a later one was"
                   : "start-up: the last ATAPI device record not allocated",
             later ? 0u : 8u,
             {},
             false);
        if (later) e.startOr = 8;
    }
    return e;
}

// The stop's handle calls: the host signals the command and waits for its acknowledgement, then for the worker's
// end; the worker takes its mutex to write its end, acknowledges and closes its named objects. The host's wait for
// the acknowledgement and the worker's for its mutex race, so a failed wait is told by the object it waited on.
Expected expectStopHandle(const std::string& call, unsigned nth, const std::string& hit) {
    Expected e;
    if (call == "SetEvent" && nth == 1) {
        // The worker, still waiting, is ended forcibly with its data-set mutex and collect event open.
        e = expected("stop: command not signalled", 0x84350E08, {eventText(0x84350E08, nullptr, 6)});
        e.kernelHandlesLeft = 2;
    } else if (call == "SetEvent" && nth == 2) {
        e = expected("stop: acknowledgement not signalled", 258, {eventText(0x84350E0F, nullptr, 258)});
    } else if (call == "WaitForSingleObject" && hit == "event") {
        // The worker has the command and ends by itself while it is ended forcibly: its two named objects may
        // stay open.
        e = expected("stop: the wait for the acknowledgement failed", 0xFFFFFFFF, {eventText(0x84350E0F, nullptr, 0xFFFFFFFF)});
        e.kernelHandlesLeftAtMost = 2;
        e.closingAfterStop = 2;
    } else if (call == "WaitForSingleObject" && hit == "mutex") {
        // The worker's wait for its mutex to write its status record as ended: the record keeps its last state,
        // and nothing is reported or returned.
        e.pointClass = "stop: the worker's wait for the mutex to write its end failed";
    } else if (call == "WaitForSingleObject" && hit == "thread") {
        // The stop returns without awaiting the worker's end, which may not have closed its objects yet.
        e = expected("stop: the wait for the worker's end failed", 0, {});
        e.closingAfterStop = 2;
    } else if (call == "CloseHandle") {
        e = expected("stop: the worker's close of a named object failed", 0, {});
        e.kernelHandlesLeft = 1;
    } else {
        e = expected("stop: " + call + " " + std::to_string(nth), 0, {});
        e.known = false;
    }
    return e;
}

// A stop that cannot hand over its command reports that it ends the worker forcibly, with the handshake result;
// a failed start-up's stop meets the objects it did not create.
void addStopCascade(DWORD stopResult, std::vector<std::string>* reports) {
    if (stopResult == 0) return;
    if (stopResult == 0x84350E08 && (reports->empty() || reports->back().rfind("0x84350E08", 0) != 0))
        reports->push_back(eventText(0x84350E08, nullptr, 6));
    if ((stopResult == 258 || stopResult == 0xFFFFFFFF) &&
        (reports->empty() || reports->back().rfind("0x84350E0F", 0) != 0))
        reports->push_back(eventText(0x84350E0F, nullptr, stopResult));
    reports->push_back(eventText(0x84350E0C, nullptr, stopResult));
}

// The values that differ, with the first differing byte of each (the type is byte 0 here), for the message.
std::string differences(const Published& expected, const Published& found) {
    std::string text;
    std::set<std::string> names;
    for (const auto& [name, bytes] : expected) names.insert(name);
    for (const auto& [name, bytes] : found) names.insert(name);
    for (const std::string& name : names) {
        auto e = expected.find(name), f = found.find(name);
        if (e != expected.end() && f != found.end() && e->second == f->second) continue;
        text += "\n    " + name;
        if (e == expected.end()) {
            text += " (not in the fault-free run)";
        } else if (f == found.end()) {
            text += " (missing)";
        } else {
            size_t at = 0;
            while (at < e->second.size() && at < f->second.size() && e->second[at] == f->second[at]) ++at;
            text += " byte " + std::to_string(at) + " of " + std::to_string(f->second.size()) + ": " +
                    std::to_string(e->second[at]) + " in the fault-free run, " + std::to_string(f->second[at]);
        }
    }
    return text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += (text.empty() ? "" : ", ") + l;
    return text.empty() ? "none" : text;
}

struct Figures {
    unsigned tried = 0;
    unsigned survived = 0;
    unsigned reportsChecked = 0;
    unsigned differedAfterRecovery = 0;
    std::map<std::string, unsigned> how;
};

void checkPoint(const std::string& where, const SweepRun& clean, const SweepRun& r, Expected e, bool inStartUp,
                const Counts& emptyCounts, Figures* figures) {
    std::vector<std::string> problems;
    figures->tried++;
    if (!e.known) problems.push_back("a fault point of no known class: " + e.pointClass);
    DWORD stopResult = r.results.back();
    std::vector<std::string> expectedReports = e.reports;
    bool startFailed = r.results[0] != 0;
    if (inStartUp || startFailed) {
        if (r.results[0] != e.start && r.results[0] != e.startOr)
            problems.push_back("start-up gave " + resultText(r.results[0]) + ", expected " + resultText(e.start));
    }
    // After a fault in the stop, the stop's result is the class's; otherwise the stop succeeds unless the
    // start-up failed after disks were counted, when it meets what the start-up did not create.
    if (e.pointClass.rfind("stop:", 0) == 0) {
        if (stopResult != e.start)
            problems.push_back("stop gave " + resultText(stopResult) + ", expected " + resultText(e.start));
    } else if (!startFailed && stopResult != 0) {
        problems.push_back("stop gave " + resultText(stopResult));
    } else if (startFailed && stopResult != 0 && stopResult != 0x84350E08 && stopResult != 258 &&
               stopResult != 0xFFFFFFFF) {
        problems.push_back("stop after the failed start-up gave " + resultText(stopResult));
    }
    addStopCascade(stopResult, &expectedReports);
    std::vector<std::string> extra = extraEvents(clean, r);
    if (e.repeatsMutexReport) {
        extra.erase(std::remove_if(extra.begin(), extra.end(),
                                   [](const std::string& l) { return l.rfind("0x84350E0D", 0) == 0; }),
                    extra.end());
    }
    for (const std::string& optional : e.mayReport) {
        auto found = std::find(extra.begin(), extra.end(), optional);
        if (found != extra.end()) extra.erase(found);
    }
    figures->reportsChecked += static_cast<unsigned>(expectedReports.size());
    if (extra != expectedReports)
        problems.push_back("reported " + joined(extra) + "; expected " + joined(expectedReports));
    std::vector<std::string> missing = missingEvents(clean, r);
    if (!missing.empty() && !startFailed && e.republished) problems.push_back("not reported: " + joined(missing));
    // Published data: after a fault past start-up (or a start-up fault the start-up refresh absorbs), the
    // fault-free poll that follows publishes the fault-free bytes, unless the class keeps its effect by design.
    bool sameSet = r.published == clean.published;
    bool mustRepublish = e.republished && !startFailed;
    if (mustRepublish && !sameSet) {
        figures->differedAfterRecovery++;
        problems.push_back("the fault-free poll after the fault does not publish the fault-free bytes:" +
                           differences(clean.published, r.published));
    }
    // Counts relative to what earlier runs left for good.
    auto since = [](const Counts& now, const Counts& before) {
        return Counts{now.heapBlocks - before.heapBlocks, now.deviceHandles - before.deviceHandles,
                      now.kernelHandles - before.kernelHandles};
    };
    Counts cleanStop = since(clean.afterStop, clean.before);
    Counts stop = since(r.afterStop, r.before), empty = since(r.afterEmptyStart, r.before);
    int left = static_cast<int>(empty.kernelHandles);
    int atMost = std::max(e.kernelHandlesLeft, e.kernelHandlesLeftAtMost);
    bool leftAsExpected = left >= e.kernelHandlesLeft && left <= atMost;
    if (empty.heapBlocks != 0 || empty.deviceHandles != 0 || !leftAsExpected) {
        problems.push_back("after a further start on the empty machine, left: " + describe(empty) + ", expected " +
                           std::to_string(e.kernelHandlesLeft) +
                           (atMost != e.kernelHandlesLeft ? " to " + std::to_string(atMost) : "") + " kernel handles");
    }
    cleanStop.kernelHandles += static_cast<unsigned>(left);
    bool stopAsExpected = stop.heapBlocks == cleanStop.heapBlocks && stop.deviceHandles == cleanStop.deviceHandles &&
                          stop.kernelHandles >= cleanStop.kernelHandles &&
                          stop.kernelHandles <= cleanStop.kernelHandles + static_cast<unsigned>(e.closingAfterStop);
    if (sameSet && !startFailed && stopResult == 0 && !stopAsExpected)
        problems.push_back("after stop: " + describe(stop) + ", expected " + describe(cleanStop));
    std::string how = e.pointClass + (sameSet ? "" : " (published set differs)");
    figures->how[how]++;
    if (problems.empty()) figures->survived++;
    for (const std::string& p : problems) ADD_FAILURE() << where << " (" << e.pointClass << "): " << p;
}

std::vector<std::filesystem::path> exampleMachines(Fault fault) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VLMIDE_SOURCE_DIR) + "/examples"))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    // A reset due while the list also changes, and one whose count stays (a re-seat, with a stray value that only
    // the reset empties): the registry points only, where a delete can fail.
    if (fault == Fault::registry)
        files.push_back(std::string(VLMIDE_SOURCE_DIR) + "/tests/machines/csmi-hot-plug-mends.json");
    return files;
}

void printFigures(const std::string& name, Fault fault, const Figures& f, const SweepRun& clean) {
    std::printf("%s, %s: %u points tried, %u survived, %u reports checked, %u differed after recovery", name.c_str(),
                faultName(fault), f.tried, f.survived, f.reportsChecked, f.differedAfterRecovery);
    if (fault != Fault::stopHandle)
        std::printf("; in start-up %lu of the %lu calls", clean.callsInStartUp, clean.callsArmed);
    std::printf("\n");
    for (const auto& [how, times] : f.how) std::printf("  %5u  %s\n", times, how.c_str());
    std::fflush(stdout);
}

void sweepKind(FaultSweep* test, Fault fault) {
    std::vector<std::filesystem::path> files = exampleMachines(fault);
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        std::string name = file.filename().string();
        Counts emptyCounts = counts();
        SweepRun clean = test->run(file, fault, 0);
        ASSERT_EQ(clean.results[0], 0u) << name << ": the fault-free start-up";
        ASSERT_EQ(clean.afterEmptyStart, emptyCounts) << name << ": the fault-free run leaks";
        ASSERT_FALSE(clean.published.empty());
        for (DWORD result : clean.results) ASSERT_EQ(result, 0u) << name << ": the fault-free run";
        Figures figures;
        if (fault == Fault::stopHandle) {
            for (const char* call : kHandleCalls) {
                for (unsigned nth = 1; nth <= clean.stopCalls[call]; ++nth) {
                    SweepRun r = test->run(file, fault, nth, call);
                    checkPoint(name + ", " + call + " " + std::to_string(nth), clean, r, expectStopHandle(call, nth, r.stopFaultHit),
                               false, emptyCounts, &figures);
                }
            }
        } else {
            for (unsigned nth = 1;; ++nth) {
                SweepRun r = test->run(file, fault, nth);
                if (nth > r.callsArmed) break;  // nothing failed any more
                bool inStartUp = nth <= r.callsInStartUp;
                Expected e;
                if (fault == Fault::registry) {
                    e = expectRegistry(clean.trace, nth, inStartUp);
                } else if (fault == Fault::kernelObject) {
                    e = expectKernelObject(clean.trace, nth);
                } else {
                    e = expectHeap(clean.trace, nth, inStartUp, clean.callsInStartUp);
                }
                checkPoint(
                    name + ", " + faultName(fault) + " " + std::to_string(nth) + " (" + at(clean.trace, nth - 1) + ")",
                    clean, r, e, inStartUp, emptyCounts, &figures);
            }
        }
        EXPECT_GT(figures.tried, 0u);
        printFigures(name, fault, figures, clean);
    }
}

TEST_F(FaultSweep, EveryHeapAllocation) { sweepKind(this, Fault::heap); }
TEST_F(FaultSweep, EveryKernelObjectCreation) { sweepKind(this, Fault::kernelObject); }
TEST_F(FaultSweep, EveryRegistryCall) { sweepKind(this, Fault::registry); }
TEST_F(FaultSweep, EveryHandleCallOfTheStop) { sweepKind(this, Fault::stopHandle); }

}  // namespace
