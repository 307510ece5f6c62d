// Every fault point swept: on each example machine, a start-up, polls and a stop through the entry point with the
// Nth heap allocation, the Nth kernel-object creation or the Nth registry call failing, for every N until nothing
// fails any more. Each run is held to the fault-free run: no crash or hang, nothing leaked, every extra failure
// reported once with an event code of the sub-service, and after a fault past start-up one fault-free refresh
// publishing the fault-free bytes. The figures are printed (docs/reliability.md gives them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dataset/records.h"
#include "dataset/registry_tree.h"
#include "entry/sub_service.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "vlwin32.h"
#include "vlwin32_test.h"

namespace {

constexpr char kHostKey[] = "SOFTWARE\\VelmarStorage\\fault-sweep";
constexpr char kIde[] = "SYSTEM\\VelmarStorage\\Ide";
constexpr LSTATUS kRegistryFault = ERROR_ACCESS_DENIED;
constexpr DWORD kFirstEventCode = 0x84350E01;
constexpr DWORD kLastEventCode = 0x84350E10;

enum class Fault { heap, kernelObject, registry };

const char* faultName(Fault f) {
    switch (f) {
        case Fault::heap: return "heap allocation";
        case Fault::kernelObject: return "kernel-object creation";
        case Fault::registry: return "registry call";
    }
    return "";
}

void arm(Fault f, unsigned nth) {
    switch (f) {
        case Fault::heap: vlw32FailAllocation(nth); break;
        case Fault::kernelObject: vlw32FailObjectCreation(nth); break;
        case Fault::registry: vlw32FailRegistryCall(nth, kRegistryFault); break;
    }
}

unsigned long callsSoFar(Fault f) {
    switch (f) {
        case Fault::heap: return vlw32AllocationCount();
        case Fault::kernelObject: return vlw32ObjectCreationCount();
        case Fault::registry: return vlw32RegistryCallCount();
    }
    return 0;
}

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

std::vector<std::string> takeEvents() {
    std::vector<std::string> lines;
    for (const SimEvent& e : simEvents()) {
        char line[256];
        std::snprintf(line, sizeof line, "0x%08X %s %u", e.code, e.hasText ? e.text.c_str() : "-", e.number);
        lines.push_back(line);
    }
    simClearEvents();
    return lines;
}

struct SweepRun {
    std::vector<DWORD> results;  // start, then each command sent
    std::vector<std::string> events;
    Published published;  // after the fault-free refresh that follows the faults
    Counts afterStop{};
    Counts afterEmptyStart{};
    unsigned long callsArmed = 0;  // calls of the fault's kind while it was armed
    unsigned long callsInStartUp = 0;
};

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
        vlw32FailAllocation(0);
        vlw32FailObjectCreation(0);
        vlw32FailRegistryCall(0, 0);
        emptyStartAndStop();
        RegCloseKey(host);
        simUninstallMachine();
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

    // One start-up, start polling, two polls, then (disarmed) one more poll, the published set, and a stop.
    SweepRun run(SimMachine* machine, Fault fault, unsigned nth) {
        SweepRun r;
        // Disk indexes come from a counter that lives as long as the library: every run starts it at 0, so that
        // runs publish the same indexes.
        while (takeDiskIndex() != 255) {
        }
        simUninstallMachine();
        EXPECT_EQ(simInstallMachine(machine), 0u);
        simClearEvents();
        unsigned long before = callsSoFar(fault);
        arm(fault, nth);
        r.results.push_back(SubServiceControl(1, &host));
        r.callsInStartUp = callsSoFar(fault) - before;
        // A start-up that failed leaves nothing to poll; the host still stops it.
        if (r.results[0] == 0) {
            for (WORD code : {2, 5, 5}) r.results.push_back(SubServiceControl(code, nullptr));
        }
        arm(fault, 0);
        r.callsArmed = callsSoFar(fault) - before;
        if (r.results[0] == 0) r.results.push_back(SubServiceControl(5, nullptr));
        r.published = readPublished();
        r.results.push_back(SubServiceControl(4, nullptr));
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

// The event codes reported in r and not in the fault-free run, in order, each once.
std::string extraCodes(const SweepRun& clean, const SweepRun& r) {
    std::set<std::string> seen;
    for (const std::string& e : clean.events) seen.insert(e.substr(0, 10));
    std::string codes;
    for (const std::string& e : r.events) {
        if (!seen.insert(e.substr(0, 10)).second) continue;
        codes += (codes.empty() ? "" : " ") + e.substr(0, 10);
    }
    return codes;
}

// How one fault point surfaced, for the figures.
std::string surfaced(const SweepRun& clean, const SweepRun& r, bool inStartUp) {
    std::string where = inStartUp ? "start-up: " : "refresh: ";
    std::string codes = extraCodes(clean, r);
    std::string reported = codes.empty() ? "" : ", reported " + codes;
    if (r.results[0] != 0) return where + "start-up failed with " + resultText(r.results[0]) + reported;
    std::string how;
    if (r.results != clean.results) how = "a command failed";
    if (!codes.empty()) how += std::string(how.empty() ? "" : ", ") + "reported " + codes;
    if (r.published != clean.published) {
        how += std::string(how.empty() ? "" : ", ") +
               (inStartUp ? "published set differs" : "published set differs after a fault-free refresh");
    }
    return where + (how.empty() ? "no visible effect" : how);
}

bool hasCode(const std::vector<std::string>& events, const char* code) {
    return std::any_of(events.begin(), events.end(), [&](const std::string& e) { return e.rfind(code, 0) == 0; });
}

// One failure, one report; except that a worker without its data-set mutex fails every guarded refresh, each
// reported as a mutex not obtained.
bool repeatedByDesign(const std::string& line, const std::vector<std::string>& events) {
    return line.rfind("0x84350E0D", 0) == 0 && hasCode(events, "0x84350E09");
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

void checkEvents(const SweepRun& clean, const SweepRun& r, std::vector<std::string>* problems) {
    std::map<std::string, int> extra;
    for (const std::string& e : r.events) extra[e]++;
    for (const std::string& e : clean.events) extra[e]--;
    for (const auto& [line, times] : extra) {
        if (times > 1 && !repeatedByDesign(line, r.events))
            problems->push_back("reported " + std::to_string(times) + " times: " + line);
    }
    for (const std::string& e : r.events) {
        DWORD code = static_cast<DWORD>(std::stoul(e.substr(0, 10), nullptr, 16));
        if (code < kFirstEventCode || code > kLastEventCode) problems->push_back("not an event code: " + e);
    }
}

struct Figures {
    unsigned tried = 0;
    unsigned survived = 0;
    std::map<std::string, unsigned> how;
};

Figures sweep(FaultSweep* test, SimMachine* machine, const std::string& name, Fault fault, const SweepRun& clean,
              const Counts& emptyCounts) {
    Figures figures;
    for (unsigned nth = 1;; ++nth) {
        SweepRun r = test->run(machine, fault, nth);
        if (nth > r.callsArmed) break;  // nothing failed any more
        figures.tried++;
        bool inStartUp = nth <= r.callsInStartUp;
        std::vector<std::string> problems;
        if (!(r.afterEmptyStart == emptyCounts)) {
            problems.push_back("after a further start on the empty machine: " + describe(r.afterEmptyStart) +
                               ", before: " + describe(emptyCounts));
        }
        if (r.published == clean.published && r.results[0] == 0 && !(r.afterStop == clean.afterStop)) {
            problems.push_back("after stop: " + describe(r.afterStop) + ", fault-free: " + describe(clean.afterStop));
        }
        checkEvents(clean, r, &problems);
        if (!inStartUp && r.published != clean.published) {
            problems.push_back("a fault-free refresh after the fault does not publish the fault-free bytes:" +
                               differences(clean.published, r.published));
        }
        std::string how = surfaced(clean, r, inStartUp);
        figures.how[how]++;
        if (problems.empty()) figures.survived++;
        for (const std::string& p : problems)
            ADD_FAILURE() << name << ", " << faultName(fault) << " " << nth << " (" << how << "): " << p;
    }
    return figures;
}

std::vector<std::filesystem::path> exampleMachines() {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VLMIDE_SOURCE_DIR) + "/examples"))
        if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

void sweepKind(FaultSweep* test, Fault fault) {
    std::vector<std::filesystem::path> files = exampleMachines();
    ASSERT_FALSE(files.empty());
    for (const auto& file : files) {
        std::string error;
        std::unique_ptr<SimMachine> machine = simLoadMachineFile(file.string(), error);
        ASSERT_TRUE(machine) << error;
        std::string name = file.filename().string();
        Counts emptyCounts = counts();
        SweepRun clean = test->run(machine.get(), fault, 0);
        ASSERT_EQ(clean.results[0], 0u) << name << ": the fault-free start-up";
        ASSERT_EQ(clean.afterEmptyStart, emptyCounts) << name << ": the fault-free run leaks";
        ASSERT_FALSE(clean.published.empty());
        Figures f = sweep(test, machine.get(), name, fault, clean, emptyCounts);
        EXPECT_GT(f.tried, 0u);
        std::printf("%s, %s: %u points tried, %u survived; in start-up %lu of the %lu calls\n", name.c_str(),
                    faultName(fault), f.tried, f.survived, clean.callsInStartUp, clean.callsArmed);
        for (const auto& [how, times] : f.how) std::printf("  %5u  %s\n", times, how.c_str());
        std::fflush(stdout);
    }
}

TEST_F(FaultSweep, EveryHeapAllocation) { sweepKind(this, Fault::heap); }
TEST_F(FaultSweep, EveryKernelObjectCreation) { sweepKind(this, Fault::kernelObject); }
TEST_F(FaultSweep, EveryRegistryCall) { sweepKind(this, Fault::registry); }

}  // namespace
