// The capture's allow list against what the sub-service really sends: every machine file of the tree is played
// by the sub-service's own code (start, its script's controls and changes, a poll, stop) through the capture's
// recording seam. No request may be refused, and every row of the table must be a request some machine made
// the sub-service send: a row nothing sends is a request the capture would let through for nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "capture_allow_list.h"
#include "capture_log.h"
#include "entry/sub_service.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"
#include "machine/machine_script.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "recording_os.h"
#include "vlwin32_test.h"

namespace {

std::vector<std::string> machineFiles() {
    std::vector<std::string> files;
    for (const char* folder : {"examples", "tests/machines"}) {
        std::filesystem::path top = std::filesystem::path(VLMIDE_SOURCE_DIR) / folder;
        for (const auto& entry : std::filesystem::directory_iterator(top))
            if (entry.path().extension() == ".json") files.push_back(entry.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<SimScriptStep> scriptOf(const std::string& file) {
    std::ifstream in(file);
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    std::vector<SimScriptStep> steps;
    std::string error;
    if (doc.is_object() && doc.contains("script")) simParseScript(doc["script"], "script", &steps, error);
    return steps;
}

const SimVlstrutlCalls kRecordingLibrary = {CaptureReadPhysMem, CaptureGetPciIdeSlot};

// Plays one machine through the seam; the log holds what passed and what was refused.
void playThroughSeam(const std::string& file, CaptureLog* log) {
    std::string error;
    std::unique_ptr<SimMachine> machine = simLoadMachineFile(file, error);
    ASSERT_TRUE(machine) << file << ": " << error;
    vlw32ResetRegistry();
    HKEY config = nullptr, host = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Agent\\Host\\VLMIDE", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &config, nullptr),
              ERROR_SUCCESS);
    DWORD timeout = 3600000;
    RegSetValueExA(config, "Timeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&timeout), sizeof timeout);
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Agent\\Host", 0, KEY_ALL_ACCESS, &host), ERROR_SUCCESS);
    ASSERT_EQ(simInstallMachine(machine.get()), 0u);
    CaptureLibraryCalls library = {simMachineVlstrutlCalls()->readPhysMem, simMachineVlstrutlCalls()->getPciIdeSlot};
    captureBegin(log, simOsCalls(), &library);
    vlw32SetOsProvider(captureOsCalls());
    simSetVlstrutlCalls(&kRecordingLibrary);

    std::vector<SimScriptStep> steps = scriptOf(file);
    // Without a script of its own, the capture's life: start, the refresh that polling starts with, a poll, stop.
    if (steps.empty()) {
        SimScriptStep step;
        step.kind = SimStepKind::Start;
        steps.push_back(step);
        step.kind = SimStepKind::Control;
        for (WORD code : {kControlStartPolling, kControlPollNow}) {
            step.code = code;
            steps.push_back(step);
        }
    }
    if (steps.back().kind != SimStepKind::Control || steps.back().code != kControlStop) {
        SimScriptStep stop;
        stop.kind = SimStepKind::Control;
        stop.code = kControlStop;
        steps.push_back(stop);
    }
    for (const SimScriptStep& s : steps) {
        switch (s.kind) {
            case SimStepKind::Start: SubServiceControl(kControlStart, &host); break;
            case SimStepKind::Control: SubServiceControl(static_cast<WORD>(s.code), nullptr); break;
            case SimStepKind::Collect: SubServiceControl(kControlPollNow, nullptr); break;
            case SimStepKind::Change: {
                const SimMachineChange* change = simFindMachineChange(s.change);
                if (change) change->apply(s.arguments, *machine, error);
                break;
            }
            default: break;
        }
    }
    captureEnd();
    simSetVlstrutlCalls(nullptr);
    vlw32SetOsProvider(simOsCalls());
    simUninstallMachine();
    RegCloseKey(config);
    RegCloseKey(host);
}

TEST(CaptureAllowListAgainstTheProduct, EveryRequestOfEveryMachinePassesAndEveryRowIsSent) {
    std::map<std::string, unsigned> sent;
    unsigned machines = 0;
    for (const std::string& file : machineFiles()) {
        CaptureLog log;
        playThroughSeam(file, &log);
        ++machines;
        for (const CaptureRefusal& r : log.refused)
            ADD_FAILURE() << file << ": the sub-service sent what the allow list refuses: " << r.what << " on "
                          << r.path;
        for (const auto& [kind, count] : log.allowedKinds) sent[kind] += count;
    }
    EXPECT_GE(machines, 3u);
    size_t count = 0;
    const CaptureAllowed* table = captureAllowList(&count);
    for (size_t i = 0; i < count; ++i)
        EXPECT_GT(sent[table[i].kind], 0u) << "no machine made the sub-service send " << table[i].name << " "
                                           << table[i].kind;
}

}  // namespace
