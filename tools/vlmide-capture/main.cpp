// vlmide-capture: runs the sub-service's own start-up (discovery and the first refresh) and one more refresh in
// this process, with every answer of the machine recorded where the sub-service meets Windows, and writes the
// machine as a capture (docs/capture.md) that vlmide-sim replays. Only the requests of the allow list reach a
// device; the sub-service's reported events stay in the capture.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent_isolation.h"
#include "capture_allow_list.h"
#include "capture/capture_file.h"
#include "capture_log.h"
#include "capture_redaction.h"
#include "recording_os.h"
#include "command_line.h"
#include "dataset/captured_data_set.h"
#include "dataset/dataset_read.h"
#include "entry/sub_service.h"
#include "machine/machine_file.h"
#include "output_file.h"
#include "dataset/record_layouts.h"
#include "dataset/registry_tree.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "machine/subservice_loader.h"
#include "vlwin32.h"
#include "platform/windows_words.h"

#if defined(_WIN32)
#include "machine/host_win.h"
#endif

namespace {

constexpr int kExitFailed = 1;
constexpr DWORD kCaptureTimeoutMs = 3600000;
constexpr char kPortKeyPrefix[] = "scsi port ";

struct Options {
    std::string machinePath;
    std::string output;
    std::string libraryPath;
    bool redact = false;
    bool quiet = false;
    bool allowList = false;
};

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

// The "Scsi Port N" keys directly under the hardware map, with their values as they are stored.
std::vector<SimPortEntry> hardwareMapPorts(const std::vector<RegistryKeyCopy>& keys, const std::string& mapPath) {
    std::vector<SimPortEntry> ports;
    std::string root = lower(mapPath) + "\\";
    for (const RegistryKeyCopy& key : keys) {
        std::string path = lower(key.path);
        if (path.rfind(root, 0) != 0) continue;
        std::string name = path.substr(root.size());
        if (name.find('\\') != std::string::npos || name.rfind(kPortKeyPrefix, 0) != 0) continue;
        std::string number = name.substr(sizeof kPortKeyPrefix - 1);
        if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string::npos)
            continue;
        SimPortEntry entry;
        entry.port = std::stoi(number);
        if (entry.port > 255) continue;
        for (const RegistryValueCopy& v : key.values) entry.values.push_back(SimRegistryValue{v.name, v.type, v.data});
        ports.push_back(std::move(entry));
    }
    return ports;
}

// The sub-service's configuration, made for this run only: a volatile key of this program's own.
#if defined(_WIN32)
const HKEY kHostRoot = HKEY_CURRENT_USER;
#else
const HKEY kHostRoot = HKEY_LOCAL_MACHINE;
#endif
constexpr char kHostKeyPath[] = "SOFTWARE\\VelmarStorage\\vlmide-capture";

LONG createHostKey(HKEY* hostKey) {
    HKEY key = nullptr;
    LONG r = RegCreateKeyExA(kHostRoot, kHostKeyPath, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                             nullptr);
    if (r != ERROR_SUCCESS) return r;
    HKEY config = nullptr;
    r = RegCreateKeyExA(key, kConfigSubkey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &config, nullptr);
    if (r == ERROR_SUCCESS) {
        DWORD timeout = kCaptureTimeoutMs;
        r = RegSetValueExA(config, kConfigTimeout, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&timeout),
                           sizeof timeout);
        RegCloseKey(config);
    }
    *hostKey = key;
    return r;
}

void removeHostKey(HKEY hostKey) {
    if (hostKey) RegCloseKey(hostKey);
    deleteRegistryTree(kHostRoot, kHostKeyPath);
}

const CaptureLibraryCalls kRecordingLibrary = {CaptureReadPhysMem, CaptureGetPciIdeSlot};
CaptureLibraryCalls gNextLibrary;

#if defined(_WIN32)
Vlw32OsCalls gNextCalls;

// The capture's own loading of the DLL: its device, version and support-library imports (and those of the CSMI
// library) go to the recording seam, which passes them on to what the slots held: Windows, or under the test
// host the simulated machine.
DWORD loadForCapture(const std::string& path, bool simulated, SubServiceControlFn* control, std::string* message) {
    std::string library = path;
    if (library.empty()) {
        char self[MAX_PATH];
        DWORD length = GetModuleFileNameA(nullptr, self, sizeof self);
        std::string text(self, length);
        library = text.substr(0, text.find_last_of("\\/") + 1) + "vlmide.dll";
    }
    char full[MAX_PATH];
    DWORD fullLength = GetFullPathNameA(library.c_str(), sizeof full, full, nullptr);
    if (fullLength > 0 && fullLength < sizeof full) library.assign(full, fullLength);
    HMODULE module = LoadLibraryExA(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        *message = "cannot load " + library + " (" + windowsErrorText(GetLastError()) + ")";
        return ERROR_MOD_NOT_FOUND;
    }
    HMODULE csmi = GetModuleHandleA("VLMMDISK.dll");
    if (simulated) {
        DWORD r = hostPatchModule(module, nullptr);
        if (r == 0 && csmi) r = hostPatchModule(csmi, nullptr);
        if (r != 0) {
            *message = "cannot point " + library + " at the simulated machine (" + windowsErrorText(r) + ")";
            return r;
        }
    }
    HMODULE kernel = GetModuleHandleA("KERNEL32.dll");
    HMODULE nt = GetModuleHandleA("ntdll.dll");
    HMODULE support = GetModuleHandleA("vlstrutl.dll");
    gNextCalls = Vlw32OsCalls{reinterpret_cast<decltype(gNextCalls.createFileA)>(
                                  reinterpret_cast<void*>(GetProcAddress(kernel, "CreateFileA"))),
                              reinterpret_cast<decltype(gNextCalls.deviceIoControl)>(
                                  reinterpret_cast<void*>(GetProcAddress(kernel, "DeviceIoControl"))),
                              reinterpret_cast<decltype(gNextCalls.closeHandle)>(
                                  reinterpret_cast<void*>(GetProcAddress(kernel, "CloseHandle"))),
                              reinterpret_cast<decltype(gNextCalls.ntDeviceIoControlFile)>(
                                  reinterpret_cast<void*>(GetProcAddress(nt, "NtDeviceIoControlFile"))),
                              reinterpret_cast<decltype(gNextCalls.getVersion)>(
                                  reinterpret_cast<void*>(GetProcAddress(kernel, "GetVersion")))};
    gNextLibrary = CaptureLibraryCalls{support ? reinterpret_cast<decltype(gNextLibrary.readPhysMem)>(
                                                     reinterpret_cast<void*>(GetProcAddress(support, "ReadPhysMem")))
                                               : nullptr,
                                       support ? reinterpret_cast<decltype(gNextLibrary.getPciIdeSlot)>(
                                                     reinterpret_cast<void*>(GetProcAddress(support, "getPciIdeSlot")))
                                               : nullptr};
    struct Slot {
        const char* library;
        const char* function;
        void* replacement;
        void** next;
    };
    const Slot slots[] = {
        {"KERNEL32.dll", "CreateFileA", reinterpret_cast<void*>(captureOsCalls()->createFileA),
         reinterpret_cast<void**>(&gNextCalls.createFileA)},
        {"KERNEL32.dll", "DeviceIoControl", reinterpret_cast<void*>(captureOsCalls()->deviceIoControl),
         reinterpret_cast<void**>(&gNextCalls.deviceIoControl)},
        {"KERNEL32.dll", "CloseHandle", reinterpret_cast<void*>(captureOsCalls()->closeHandle),
         reinterpret_cast<void**>(&gNextCalls.closeHandle)},
        {"KERNEL32.dll", "GetVersion", reinterpret_cast<void*>(captureOsCalls()->getVersion),
         reinterpret_cast<void**>(&gNextCalls.getVersion)},
        {"ntdll.dll", "NtDeviceIoControlFile", reinterpret_cast<void*>(captureOsCalls()->ntDeviceIoControlFile),
         reinterpret_cast<void**>(&gNextCalls.ntDeviceIoControlFile)},
        {"vlstrutl.dll", "ReadPhysMem", reinterpret_cast<void*>(CaptureReadPhysMem),
         reinterpret_cast<void**>(&gNextLibrary.readPhysMem)},
        {"vlstrutl.dll", "getPciIdeSlot", reinterpret_cast<void*>(CaptureGetPciIdeSlot),
         reinterpret_cast<void**>(&gNextLibrary.getPciIdeSlot)},
        // Events stay in the capture: nothing reaches the machine's event log.
        {"vlstrutl.dll", "VlmMgmtReportError", reinterpret_cast<void*>(CaptureVlmMgmtReportError), nullptr},
    };
    for (HMODULE m : {module, csmi}) {
        if (!m) continue;
        for (const Slot& s : slots) {
            void* original = nullptr;
            DWORD r = hostPatchImport(m, s.library, s.function, s.replacement, &original);
            if (r == ERROR_FILE_NOT_FOUND) continue;
            if (r != 0) {
                *message =
                    std::string("cannot patch ") + s.function + " of " + library + " (" + windowsErrorText(r) + ")";
                return r;
            }
            // What the product's own slot held is where its call would have gone.
            if (m == module && s.next && original) *s.next = original;
        }
    }
    auto entry =
        reinterpret_cast<SubServiceControlFn>(reinterpret_cast<void*>(GetProcAddress(module, "SubServiceControl")));
    if (!entry) {
        *message = library + " has no SubServiceControl";
        return ERROR_PROC_NOT_FOUND;
    }
    if (DWORD r = isolateFromAgent(module, message); r != 0) return r;
    *control = entry;
    captureBegin(nullptr, &gNextCalls, &gNextLibrary);
    return 0;
}
#endif

// The data set the sub-service published, from where it published it during the capture, under the paths the
// agent's readers know.
std::vector<RegistryKeyCopy> readPublished() {
    std::vector<RegistryKeyCopy> keys;
    readRegistryTree(isolatedSystemRoot(), isolatedSystemPath() + "\\VelmarStorage\\Ide", &keys, false);
    for (RegistryKeyCopy& key : keys) key.path = agentKeyPath(key.path);
    return keys;
}

void progress(const Options& o, const CaptureLog& log) {
    if (o.quiet) return;
    for (const auto& [key, d] : log.devices) {
        unsigned requests = 0;
        for (const CaptureExchange& e : d.requests) requests += e.times;
        if (d.openError)
            std::fprintf(stderr, "vlmide-capture: %s: open failed (%s)\n", d.path.c_str(),
                         windowsErrorText(d.openError).c_str());
        else
            std::fprintf(stderr, "vlmide-capture: %s: %s, %s\n", d.path.c_str(),
                         countOf(requests, "request", "requests").c_str(),
                         countOf(d.requests.size(), "distinct answer", "distinct answers").c_str());
    }
    for (const CaptureRefusal& r : log.refused)
        std::fprintf(stderr, "vlmide-capture: refused on %s: %s (%s)\n", r.path.c_str(), r.what.c_str(),
                     countOf(r.times, "time", "times").c_str());
}

// Why a capture can hold no device at all.
#if defined(_WIN32)
constexpr char kNoDeviceWhy[] =
    "none of the device paths the sub-service tried opened (run it as an administrator, on the machine whose "
    "disks are to be captured)";
#else
constexpr char kNoDeviceWhy[] =
    "the native build has no machine of its own to capture; give a simulated one with --machine FILE";
#endif

constexpr char kExitStatuses[] =
    "  0  the capture is written\n"
    "  1  the sub-service could not be run to the end of its first refresh\n"
    "  2  refused: an option, the machine file, the library, or the output could not be written\n";

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Records what the machine answers the vlmide sub-service and writes it as a replayable machine file."};
    app.allow_windows_style_options(false);
    app.add_option("-o,--output", o.output, "the capture file to write (default: standard output)");
    app.add_flag("--redact", o.redact,
                 "replace every serial number with a placeholder, the same one wherever the same serial appears");
    app.add_option("--machine", o.machinePath,
                   "capture a simulated machine (a machine file) instead of this one: for tests");
    app.add_option("--library", o.libraryPath, "the sub-service library (default: the one beside this program)");
    app.add_flag("-q,--quiet", o.quiet, "no progress on standard error, only the summary");
    app.add_flag("--allow-list", o.allowList,
                 "print what a capture may send (the opens, the memory reads and every kind of request), and stop");
    describeTool(app, "vlmide-capture", kExitStatuses);
    if (int status = parseCommandLine(app, argc, argv, "vlmide-capture"); status >= 0) return status;
    if (o.allowList) {
        std::string text = captureAllowListMarkdown();
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }

    std::unique_ptr<SimMachine> machine;
    if (!o.machinePath.empty()) {
        std::string error;
        machine = simLoadMachineFile(o.machinePath, error);
        if (!machine) {
            std::fprintf(stderr, "vlmide-capture: %s\n", error.c_str());
            return kExitRefused;
        }
#if defined(_WIN32)
        // The simulated machine's hardware map is served to the DLL from a key of this process: the machine's
        // own HKLM\HARDWARE is neither written nor read.
        serveHardwareMap(true);
        DWORD installed = simInstallMachineWithMapAt(machine.get(), hardwareMapRoot(), hardwareMapPath().c_str());
#else
        DWORD installed = simInstallMachine(machine.get());
#endif
        if (installed != 0) {
            std::fprintf(stderr, "vlmide-capture: the machine's hardware map could not be written (%s)\n",
                         windowsErrorText(installed).c_str());
            endIsolation();
            return kExitRefused;
        }
    }

    CaptureLog log;
    SubServiceControlFn control = nullptr;
    std::string message;
#if defined(_WIN32)
    if (loadForCapture(o.libraryPath, machine != nullptr, &control, &message) != 0) {
        std::fprintf(stderr, "vlmide-capture: %s\n", message.c_str());
        endIsolation();
        return kExitRefused;
    }
#else
    if (loadSubService(o.libraryPath, &control, &message) != 0) {
        std::fprintf(stderr, "vlmide-capture: %s\n", message.c_str());
        return kExitRefused;
    }
    // The native build has no machine of its own: without a machine file the layer's base answers.
    gNextLibrary = {simMachineVlstrutlCalls()->readPhysMem, simMachineVlstrutlCalls()->getPciIdeSlot};
    captureBegin(nullptr, machine ? simOsCalls() : vlw32BaseOsCalls(), &gNextLibrary);
    vlw32SetOsProvider(captureOsCalls());
    static const SimVlstrutlCalls recordingLibrary = {kRecordingLibrary.readPhysMem, kRecordingLibrary.getPciIdeSlot};
    simSetVlstrutlCalls(&recordingLibrary);
#endif

    // The hardware map as the sub-service reads it, read with the access a read needs.
    std::vector<RegistryKeyCopy> mapKeys;
    readRegistryTree(hardwareMapRoot(), hardwareMapPath(), &mapKeys, false);
    CaptureExtras extras;
    extras.hardwareMap = hardwareMapPorts(mapKeys, hardwareMapPath());
    extras.tool = std::string("vlmide-capture ") + VLMIDE_VERSION;
    extras.timeoutMs = kCaptureTimeoutMs;
    if (!o.quiet)
        for (const SimPortEntry& p : extras.hardwareMap)
            std::fprintf(stderr, "vlmide-capture: hardware map: Scsi Port %d, %s\n", p.port,
                         countOf(p.values.size(), "value", "values").c_str());

#if !defined(_WIN32)
    // A simulated machine starts as after a boot: no data set of an earlier run.
    if (machine) deleteRegistryTree(HKEY_LOCAL_MACHINE, kPublishedRootPath);
#endif
    HKEY hostKey = nullptr;
    if (LONG r = createHostKey(&hostKey); r != ERROR_SUCCESS) {
        std::fprintf(stderr, "vlmide-capture: the sub-service's configuration key could not be made (%s)\n",
                     windowsErrorText(static_cast<uint32_t>(r)).c_str());
        removeHostKey(hostKey);
        endIsolation();
        return kExitRefused;
    }

    // Redacted, the sub-service sees the placeholders in place of the serials, and publishes them.
    CaptureRedaction redaction;
    if (o.redact) captureRedactReplies(&redaction);
    captureBegin(&log, nullptr, nullptr);
    DWORD startResult = control(kControlStart, &hostKey);
    std::vector<RegistryKeyCopy> afterStart = readPublished();
    DWORD refreshResult = startResult == 0 ? control(kControlStartPolling, nullptr) : startResult;
    std::vector<RegistryKeyCopy> afterRefresh = readPublished();
    if (startResult == 0) control(kControlStop, nullptr);
    captureEnd();
    captureRedactReplies(nullptr);
    removeHostKey(hostKey);
    endIsolation();
#if !defined(_WIN32)
    vlw32SetOsProvider(machine ? simOsCalls() : nullptr);
    simSetVlstrutlCalls(nullptr);
#endif
    if (machine) simUninstallMachine();

    extras.captured = {{"startResult", startResult},
                       {"refreshResult", refreshResult},
                       {"afterStartUp", capturedDataSetJson(afterStart)},
                       {"afterRefresh", capturedDataSetJson(afterRefresh)}};
    progress(o, log);
    if (o.redact) {
        extras.redacted = captureRedactionJson(redaction);
        if (!o.quiet)
            std::fprintf(stderr,
                         "vlmide-capture: redacted %s in %s and %s; zeroed %s, %s, %s of inquiry data and %s of "
                         "physical memory\n",
                         countOf(redaction.placeholders.size(), "serial number", "serial numbers").c_str(),
                         countOf(redaction.fields, "field", "fields").c_str(),
                         countOf(redaction.elsewhere, "other place", "other places").c_str(),
                         countOf(redaction.worldWideNames, "world wide name", "world wide names").c_str(),
                         countOf(redaction.sasAddresses, "SAS address", "SAS addresses").c_str(),
                         countOf(redaction.inquiryBytes, "byte", "bytes").c_str(),
                         countOf(redaction.memoryBytes, "byte", "bytes").c_str());
    }
    nlohmann::ordered_json doc = captureMachineJson(log, extras);
    std::string text = doc.dump(1) + "\n";
    if (o.output.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
    } else if (std::string error; !writeReplacing(o.output, text, &error)) {
        std::fprintf(stderr, "vlmide-capture: %s\n", error.c_str());
        return kExitRefused;
    }
    unsigned refused = 0;
    for (const CaptureRefusal& r : log.refused) refused += r.times;
    std::fprintf(stderr, "vlmide-capture: %s, %s, %s, %u refused%s\n",
                 countOf(log.devices.size(), "device", "devices").c_str(),
                 countOf(log.requestCount, "request", "requests").c_str(),
                 countOf(log.replyBytes, "reply byte", "reply bytes").c_str(), refused,
                 o.redact ? "; identifiers redacted" : "");
    if (log.devices.empty())
        std::fprintf(stderr, "vlmide-capture: no device answered: %s\n", kNoDeviceWhy);
    if (startResult != 0 || refreshResult != 0) {
        std::fprintf(stderr, "vlmide-capture: the sub-service answered start %s, first refresh %s\n",
                     windowsErrorText(startResult).c_str(), windowsErrorText(refreshResult).c_str());
        return kExitFailed;
    }
    return 0;
}
