// vlmide-sim: plays the host agent on a simulated machine. It loads the sub-service library as the agent does,
// gives it a configuration key, plays a script of control codes and outside events against it, and shows after
// each step its result, the events it reported and the data set it published under HKLM\SYSTEM\VelmarStorage\Ide.
// Everything that can be refused is refused before the library is loaded, so a mistake leaves nothing behind.
#include <algorithm>
#include <cerrno>
#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "capture/recorded_device.h"
#include "views/capture_check.h"
#include "command_line.h"
#include "dataset/captured_data_set.h"
#include "dataset/dataset_read.h"
#include "dataset/json_text.h"
#include "dataset/record_layouts.h"
#include "dataset/registry_tree.h"
#include "platform/windows_words.h"
#include "example_machine.h"
#include "handshake_budget.h"
#include "host_config.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"
#include "machine/machine_script.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "machine/subservice_loader.h"
#include "script_runner.h"
#include "sim_report.h"
#include "vlwin32.h"
#include "vlwin32_test.h"
#include "views/text_wrap.h"

namespace {

constexpr unsigned kFinalReadWaitMs = 10000;
// A capture is made with an hour's interval, so that no time-out wake falls inside it; its check replays the same.
constexpr uint32_t kCaptureCheckTimeoutMs = 3600000;
constexpr int kExitDiffers = 1;

struct Options {
    bool json = false;
    bool full = false;
    bool empty = false;
    bool listChanges = false;
    bool printExample = false;
    std::string machinePath;
    std::string script;  // a file, or the steps themselves as JSON
    std::string libraryPath;
    bool echoEvents = false;
    bool stats = false;
    bool checkCapture = false;
    bool running = false;  // --running: the last data set is read before the host's stop
    bool verbose = false;
    HostConfig host;
};

// Why a capture holds no device, when it holds none: nothing answered where it was made. Empty when it holds one.
std::string capturedDevicesNote(const nlohmann::json& doc) {
    const nlohmann::json* devices = nullptr;
    if (doc.contains("recorded") && doc["recorded"].is_object() && doc["recorded"].contains("devices") &&
        doc["recorded"]["devices"].is_array())
        devices = &doc["recorded"]["devices"];
    size_t opened = 0, failed = 0;
    if (devices)
        for (const auto& d : *devices) {
            if (d.is_object() && d.value("openError", 0u) != 0)
                ++failed;
            else
                ++opened;
        }
    if (opened) return "";
    std::string note = "the capture holds no device: no device path the sub-service tried answered where it was made";
    if (failed) note += " (" + countOf(failed, "path", "paths") + " did not open, listed under recorded.devices)";
    return note + "; a capture of the native build without --machine has no machine behind it, and one made "
                  "without the rights to open the disks (not as an administrator) finds none";
}

// A script on the command line: inline JSON (an array, or an object with "script"), or a file holding either.
bool loadCommandLineScript(const std::string& argument, std::vector<SimScriptStep>* steps, std::string* error) {
    std::string text = argument;
    std::string where = "--script";
    size_t first = argument.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || (argument[first] != '[' && argument[first] != '{')) {
        std::string why;
        if (!readDocumentFile(argument, &text, &why)) {
            *error = "--script: \"" + argument + "\": " + why;
            return false;
        }
        where = argument;
    }
    nlohmann::json doc;
    if (!parseJsonText(text, where, &doc, error)) return false;
    std::string place = "script";
    if (doc.is_object()) {
        if (!doc.contains("script")) {
            *error = where + ": expected an array of steps or an object with \"script\"";
            return false;
        }
        doc = doc["script"];
    } else {
        place = "--script";
    }
    if (!simParseScript(doc, place, steps, *error)) {
        if (where != "--script") *error = where + ": " + *error;
        return false;
    }
    return true;
}

// The machine and its script, checked whole before anything runs.
bool loadMachine(const Options& o, std::unique_ptr<SimMachine>* machine, std::vector<SimScriptStep>* steps,
                 std::string* source, bool* builtIn, std::string* error) {
    std::string text;
    std::string directory;
    *builtIn = false;
    if (o.empty) {
        text = "{}";
        *source = "(empty)";
    } else if (o.machinePath.empty()) {
        text.assign(kExampleMachineText, kExampleMachineSize);
        *source = std::string("built-in example (") + kExampleMachineSource + ")";
        *builtIn = true;
    } else {
        std::string why;
        if (!readDocumentFile(o.machinePath, &text, &why)) {
            *error = o.machinePath + ": " + why;
            return false;
        }
        directory = std::filesystem::path(o.machinePath).parent_path().string();
        *source = o.machinePath;
    }
    std::string where = *builtIn ? std::string(kExampleMachineSource) : *source;
    nlohmann::json doc;
    if (!parseJsonText(text, where, &doc, error)) return false;
    std::string loadError;
    *machine = simLoadMachineJson(doc, directory, loadError);
    if (!*machine) {
        *error = where + ": " + loadError;
        return false;
    }
    if (!o.script.empty()) {
        if (!loadCommandLineScript(o.script, steps, error)) return false;
    } else if (doc.is_object() && doc.contains("script")) {
        if (!simParseScript(doc["script"], "script", steps, loadError)) {
            *error = where + ": " + loadError;
            return false;
        }
    } else {
        // A machine without a script: start-up and stop, as the host agent's shortest life.
        simParseScript(nlohmann::json::array({"start", "stop"}), "script", steps, loadError);
    }
    // A host always stops the sub-service before it unloads it; a script that leaves it running gets a stop.
    bool running = false;
    for (const SimScriptStep& s : *steps) {
        if (s.kind == SimStepKind::Start) running = true;
        if (s.kind == SimStepKind::Control && s.code == 4) running = false;
    }
    if (running && !o.running) {
        std::vector<SimScriptStep> stop;
        simParseScript(nlohmann::json::array({{{"step", "stop"},
                                               {"comment",
                                                "added: the host stops the sub-service before it "
                                                "unloads it"}}}),
                       "end of script", &stop, loadError);
        stop.front().place = "end of script";
        steps->push_back(stop.front());
    }
    if (!simCheckScriptChanges(*steps, **machine, loadError)) {
        *error = (o.script.empty() ? where + ": " : std::string()) + loadError;
        return false;
    }
    return true;
}

// The built-in example's own poll interval, for --help: what the README's first command runs with.
std::string exampleTimeoutText() {
    nlohmann::json doc =
        nlohmann::json::parse(kExampleMachineText, kExampleMachineText + kExampleMachineSize, nullptr, false);
    if (doc.is_object() && doc.contains("hostTimeoutMs") && doc["hostTimeoutMs"].is_number_unsigned())
        return std::to_string(doc["hostTimeoutMs"].get<uint64_t>());
    return std::to_string(kDefaultTimeoutMs);
}

// The counts --stats shows: what a leak in the sub-service would grow.
RunCounts currentCounts() {
    RunCounts counts;
    counts.deviceHandles = simOpenHandles();
#if defined(_WIN32)
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles)) counts.kernelHandles = handles;
#else
    counts.heapBlocks = vlw32LiveBlocks();
    counts.kernelHandles = vlw32OpenKernelHandles();
#endif
    return counts;
}

constexpr char kExitStatuses[] =
    "  0  the script ran, whatever its steps returned (and --help, --version, --list-changes and\n"
    "     --print-example)\n"
    "  1  --check-capture: the replay published other bytes than the capture holds\n"
    "  2  refused: an option, the machine file, its script or a change; or the library, the hardware map\n"
    "     or the host key could not be had. Nothing has run then.\n";

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Runs the vlmide sub-service on a simulated machine and shows what it published."};
    // A path such as /tmp/machine.json is an argument, not a Windows-style option.
    app.allow_windows_style_options(false);
    app.add_option("machine", o.machinePath, "machine file (JSON); the built-in example machine without one");
    app.add_flag("--empty", o.empty, "run on the empty machine instead of the built-in example")
        ->excludes(app.get_option("machine"));
    app.add_option("--script", o.script,
                   "the steps to play instead of the machine's own: a JSON array of steps, or a file holding one")
        ->check(CLI::Validator(
            [](std::string& text) {
                return text.empty() ? std::string("empty: give a JSON array of steps or a file holding one")
                                    : std::string();
            },
            "", "script"));
    app.add_flag("--json", o.json, "print one JSON document (docs/json-format.md)");
    app.add_flag("--full", o.full,
                 "show the whole data set after every step that changed it (default: after start-up and at the "
                 "end, and in between what each step changed)");
    addDwordOption(app, "--timeout", o.host.timeoutMs,
                   "the \"Timeout\" value in milliseconds, 0 to 4294967295 (default: the machine file's "
                   "\"hostTimeoutMs\", " +
                       exampleTimeoutText() + " for the built-in example; else " + std::to_string(kDefaultTimeoutMs) +
                       ")");
    app.add_option("--timeout-type", o.host.timeoutType,
                   "type of \"Timeout\": dword, binary, qword, sz, none (default dword)")
        ->check(CLI::IsMember({"dword", "binary", "qword", "sz", "none"}));
    app.add_option("--timeout-size", o.host.timeoutSize,
                   "bytes of \"Timeout\" written, 0 to 32 (default: the type's size)")
        ->check(numberText())
        ->check(CLI::Range(0, kMaxTimeoutSize));
    app.add_flag("--no-vlmide", o.host.withoutVlmide, "leave the \"VLMIDE\" subkey out of the host key");
    app.add_flag("--no-timeout", o.host.withoutTimeout, "leave the \"Timeout\" value out");
    app.add_option("--library", o.libraryPath,
                   "the sub-service library to load (default: the one beside this program)");
    app.add_flag("--stats", o.stats,
                 "after each step, the live heap blocks (native build), the machine's open device handles, the "
                 "kernel handles and the step's milliseconds");
    app.add_flag("--echo-events", o.echoEvents, "echo each reported event to standard error as it happens");
    app.add_flag("--check-capture", o.checkCapture,
                 "replay a capture's start-up and first refresh and compare what is published with its \"captured\" "
                 "data set (exit status 1 where they differ)")
        ->needs(app.get_option("machine"))
        ->excludes(app.get_option("--script"));
    app.add_flag("--running", o.running,
                 "leave out the stop a script without one is given: the last data set (and the document's "
                 "\"published\" and \"workerStatus\") is read while the sub-service still runs, then it is stopped "
                 "unseen, as a host stops it before it unloads it");
    app.add_flag("--verbose", o.verbose, "with --check-capture: show the replay too, as a run shows it")
        ->needs(app.get_option("--check-capture"));
    app.add_flag("--list-changes", o.listChanges, "list the changes a script can make to the machine, and stop");
    app.add_flag("--print-example", o.printExample, "print the built-in example machine file, and stop");
    describeTool(app, "vlmide-sim", kExitStatuses);
    if (int status = parseCommandLine(app, argc, argv, "vlmide-sim"); status >= 0) return status;

    if (o.listChanges) {
        const auto changes = simMachineChanges();
        int width = 0;
        for (const auto& c : changes) width = std::max(width, int(c.first.size()));
        // Within 120 columns, each summary carried on under its column.
        for (const auto& c : changes) {
            std::string name = c.first;
            name.resize(static_cast<size_t>(width) + 1, ' ');
            std::printf("%s\n", wrapText(name + c.second.summary, 120, static_cast<size_t>(width) + 1).c_str());
        }
        return 0;
    }
    if (o.printExample) {
#if defined(_WIN32)
        // The file's own bytes, line ends included.
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        std::fwrite(kExampleMachineText, 1, kExampleMachineSize, stdout);
        return 0;
    }

    // The capture's own life: start-up, the first refresh, stop; its "captured" data set to compare with.
    nlohmann::json captured;
    std::string captureDevices;
    if (o.checkCapture) {
        std::string text, error, why;
        nlohmann::json doc;
        if (!readDocumentFile(o.machinePath, &text, &why)) error = why;
        if (!error.empty() || !parseJsonText(text, o.machinePath, &doc, &error) ||
            !doc.is_object() || !doc.contains("captured") || !doc["captured"].is_object()) {
            std::fprintf(stderr, "vlmide-sim: %s: %s\n", o.machinePath.c_str(),
                         error.empty() ? "no \"captured\" data set: not a capture" : error.c_str());
            return kExitRefused;
        }
        captured = doc["captured"];
        captureDevices = capturedDevicesNote(doc);
        o.script = "[\"start\", \"startPolling\", \"stop\"]";
        o.host.timeoutMs = kCaptureCheckTimeoutMs;
    }

    std::unique_ptr<SimMachine> machine;
    std::vector<SimScriptStep> steps;
    RunReport report;
    std::string error;
    if (!loadMachine(o, &machine, &steps, &report.machine, &report.builtIn, &error)) {
        std::fprintf(stderr, "vlmide-sim: %s\n", error.c_str());
        return kExitRefused;
    }
    // Once, before anything runs: a machine whose delays a refresh cannot wait out within the handshake.
    if (std::string warning = handshakeBudgetWarning(*machine); !warning.empty())
        std::fprintf(stderr, "vlmide-sim: warning: %s\n", warning.c_str());
    // The machine's own poll interval, unless the command line gives one.
    if (app.count("--timeout") == 0 && machine->hostTimeoutMs && !o.checkCapture) o.host.timeoutMs = *machine->hostTimeoutMs;
    report.host = o.host;
    report.full = o.full;

    SubServiceControlFn control = nullptr;
    std::string message;
    if (loadSubService(o.libraryPath, &control, &message) != 0) {
        std::fprintf(stderr, "vlmide-sim: %s\n", message.c_str());
        return kExitRefused;
    }
    simEchoEvents(o.echoEvents);
    if (DWORD r = simInstallMachine(machine.get()); r != 0) {
        std::fprintf(stderr, "vlmide-sim: the machine's hardware map could not be written (%s)\n",
                     windowsErrorText(r).c_str());
        return kExitRefused;
    }
    // The simulated machine starts as after a boot: no published data set from an earlier run.
    deleteRegistryTree(HKEY_LOCAL_MACHINE, kPublishedRootPath);
    deleteRegistryTree(HKEY_LOCAL_MACHINE, kWorkerStatusRegistryPath);

    HKEY hostKey = nullptr;
    if (LONG r = createHostKey(o.host, &hostKey); r != ERROR_SUCCESS) {
        std::fprintf(stderr, "vlmide-sim: the host key could not be created (%s)\n",
                     windowsErrorText(static_cast<uint32_t>(r)).c_str());
        removeHostKey(hostKey);
        simUninstallMachine();
        return kExitRefused;
    }

    ScriptContext context{control, &hostKey, machine.get()};
    // A check shows its verdict; the replay itself only when asked.
    std::ostringstream unshown;
    std::ostream& replayOut = o.checkCapture && !o.verbose ? static_cast<std::ostream&>(unshown) : std::cout;
    // Each step is shown as it finishes, so that a long script shows its progress and nothing piles up.
    if (o.json)
        printRunJsonStart(replayOut, report);
    else
        printRunTextStart(replayOut, report);
    replayOut.flush();
    DWORD stepStart = GetTickCount();
    TextProgress progress;
    std::vector<RegistryKeyCopy> lastSeen;
    nlohmann::json replayed[2];
    runScript(context, steps, [&](size_t index, const StepOutcome& step) {
        if (step.dataSetChanged) lastSeen = step.dataSet.keys;
        if (index < 2) replayed[index] = capturedDataSetJson(lastSeen);
        RunCounts counts = currentCounts();
        counts.ms = GetTickCount() - stepStart;
        const RunCounts* shown = o.stats ? &counts : nullptr;
        if (o.json)
            printStepJson(replayOut, index, step, shown);
        else
            printStepText(replayOut, index, step, shown, o.full, &progress);
        replayOut.flush();
        stepStart = GetTickCount();
    });
    report.final = readDataSetUnderMutex(kFinalReadWaitMs, true);
    // A host always stops the sub-service before it unloads it; with --running that stop comes after the read.
    if (o.running) control(4, nullptr);
    if (o.json)
        printRunJsonEnd(replayOut, report, !steps.empty());
    else
        printRunTextEnd(replayOut, report, progress);
    replayOut.flush();

    int status = 0;
    if (o.checkCapture) {
        std::vector<CapturedDifference> differences =
            compareCapturedDataSet(captured.value("afterStartUp", nlohmann::json::array()), replayed[0], "after start-up");
        std::vector<CapturedDifference> more = compareCapturedDataSet(
            captured.value("afterRefresh", nlohmann::json::array()), replayed[1], "after the first refresh");
        differences.insert(differences.end(), more.begin(), more.end());
        std::vector<std::string> lines;
        for (const CapturedDifference& d : differences)
            for (std::string& line : describeCapturedDifference(d)) lines.push_back(std::move(line));
        if (!captureDevices.empty()) std::printf("check-capture: %s\n", captureDevices.c_str());
        for (const std::string& line : lines) std::printf("check-capture: %s\n", line.c_str());
        if (lines.empty())
            std::printf("check-capture: the replay published what the capture holds\n");
        else
            std::printf("check-capture: %s: the replay published otherwise than the capture holds\n",
                        countOf(lines.size(), "difference", "differences").c_str());
        std::fflush(stdout);
        if (!differences.empty()) status = kExitDiffers;
    }
    // A capture replays whatever the sub-service asks; what it asked that the capture did not hold is said once.
    for (const RecordedMiss& miss : simRecordedMisses(*machine))
        std::fprintf(stderr, "vlmide-sim: warning: the capture holds no answer to %s\n", simDescribeMiss(miss).c_str());

    removeHostKey(hostKey);
    simUninstallMachine();
    return status;
}
