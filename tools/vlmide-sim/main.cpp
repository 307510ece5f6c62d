// vlmide-sim: plays the host agent on a simulated machine. It loads the sub-service library as the agent does,
// gives it a configuration key, starts and stops it, and shows each step's result, the events it reported and
// everything it published under HKLM\SYSTEM\VelmarStorage\Ide.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "machine_file.h"
#include "registry_tree.h"
#include "sim_os.h"
#include "sim_vlstrutl.h"
#include "subservice_loader.h"
#include "vlwin32.h"

namespace {

constexpr char kPublishedRoot[] = "SYSTEM\\VelmarStorage\\Ide";
// The agent's configuration key for this sub-service; its "VLMIDE" subkey holds "Timeout".
constexpr char kHostKeyPath[] = "SOFTWARE\\VelmarStorage\\vlmide-sim\\Host";

struct Options {
    bool json = false;
    std::string machinePath;
    std::string libraryPath;
    unsigned long timeoutMs = 60000;
    std::string timeoutType = "dword";
    int timeoutSize = -1;  // bytes of "Timeout" written; -1 for the type's natural size
    bool withoutVlmide = false;
    bool withoutTimeout = false;
    bool echoEvents = false;
};

struct StepRecord {
    std::string name;
    WORD code = 0;
    DWORD result = 0;
    std::vector<SimEvent> events;
};

std::string hex32(DWORD v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

DWORD timeoutTypeCode(const std::string& name) {
    if (name == "dword") return REG_DWORD;
    if (name == "binary") return REG_BINARY;
    if (name == "qword") return REG_QWORD;
    if (name == "sz") return REG_SZ;
    if (name == "none") return REG_NONE;
    return REG_DWORD;
}

// Creates the host's configuration key as the agent would; returns 0 or the registry error.
LONG createHostKey(const Options& o, HKEY* hostKey) {
    deleteRegistryTree(HKEY_LOCAL_MACHINE, kHostKeyPath);
    DWORD disposition = 0;
    LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kHostKeyPath, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                             nullptr, hostKey, &disposition);
    if (r != ERROR_SUCCESS || o.withoutVlmide) return r;
    HKEY config = nullptr;
    r = RegCreateKeyExA(*hostKey, "VLMIDE", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &config,
                        &disposition);
    if (r != ERROR_SUCCESS) return r;
    if (!o.withoutTimeout) {
        BYTE bytes[16] = {};
        unsigned long long value = o.timeoutMs;
        for (unsigned i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
        DWORD type = timeoutTypeCode(o.timeoutType);
        DWORD size = type == REG_QWORD ? 8 : 4;
        if (type == REG_SZ) {
            std::string text = std::to_string(o.timeoutMs);
            size = static_cast<DWORD>(text.size() + 1);
            std::copy(text.begin(), text.end(), bytes);
        }
        if (o.timeoutSize >= 0) size = static_cast<DWORD>(o.timeoutSize);
        r = RegSetValueExA(config, "Timeout", 0, type, bytes, size);
    }
    RegCloseKey(config);
    return r;
}

StepRecord runStep(SubServiceControlFn control, const char* name, WORD code, void* parameter) {
    simClearEvents();
    StepRecord step;
    step.name = name;
    step.code = code;
    step.result = control(code, parameter);
    step.events = simEvents();
    return step;
}

nlohmann::json eventJson(const SimEvent& e) {
    nlohmann::json j;
    j["code"] = hex32(e.code);
    j["text"] = e.hasText ? nlohmann::json(e.text) : nlohmann::json(nullptr);
    j["number"] = e.number;
    return j;
}

void printJson(const Options& o, const std::vector<StepRecord>& steps, const std::vector<RegistryKeyCopy>& keys,
               LONG treeResult) {
    nlohmann::json doc;
    doc["format"] = "vlmide-sim";
    doc["version"] = 1;
    doc["machine"] = o.machinePath.empty() ? nlohmann::json(nullptr) : nlohmann::json(o.machinePath);
    doc["steps"] = nlohmann::json::array();
    for (const StepRecord& s : steps) {
        nlohmann::json j;
        j["step"] = s.name;
        j["code"] = s.code;
        j["result"] = s.result;
        j["resultHex"] = hex32(s.result);
        j["events"] = nlohmann::json::array();
        for (const SimEvent& e : s.events) j["events"].push_back(eventJson(e));
        doc["steps"].push_back(j);
    }
    nlohmann::json reg = nlohmann::json::array();
    for (const RegistryKeyCopy& k : keys) {
        nlohmann::json key;
        key["key"] = "HKLM\\" + k.path;
        key["volatile"] = k.volatileKey;
        key["values"] = nlohmann::json::array();
        for (const RegistryValueCopy& v : k.values) {
            nlohmann::json value;
            value["name"] = v.name;
            value["type"] = registryTypeName(v.type);
            value["size"] = v.data.size();
            value["hex"] = hexBytes(v.data, "");
            key["values"].push_back(value);
        }
        reg.push_back(key);
    }
    doc["published"] = {{"root", std::string("HKLM\\") + kPublishedRoot}, {"result", treeResult}, {"keys", reg}};
    std::cout << doc.dump(2) << "\n";
}

void printText(const Options& o, const std::vector<StepRecord>& steps, const std::vector<RegistryKeyCopy>& keys,
               LONG treeResult) {
    std::printf("machine: %s\n", o.machinePath.empty() ? "(empty)" : o.machinePath.c_str());
    for (const StepRecord& s : steps) {
        std::printf("step %-6s code %u: result %lu (%s)\n", s.name.c_str(), s.code,
                    static_cast<unsigned long>(s.result), hex32(s.result).c_str());
        for (const SimEvent& e : s.events) {
            if (e.hasText)
                std::printf("  event %s \"%s\" %lu\n", hex32(e.code).c_str(), e.text.c_str(),
                            static_cast<unsigned long>(e.number));
            else
                std::printf("  event %s (no text) %lu\n", hex32(e.code).c_str(), static_cast<unsigned long>(e.number));
        }
    }
    if (treeResult != ERROR_SUCCESS) {
        std::printf("HKLM\\%s: not present (%ld)\n", kPublishedRoot, static_cast<long>(treeResult));
        return;
    }
    for (const RegistryKeyCopy& k : keys) {
        std::printf("HKLM\\%s%s\n", k.path.c_str(), k.volatileKey ? " (volatile)" : "");
        for (const RegistryValueCopy& v : k.values)
            std::printf("  %-20s %-10s %3zu  %s\n", v.name.c_str(), registryTypeName(v.type).c_str(), v.data.size(),
                        hexBytes(v.data, " ").c_str());
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"Runs the vlmide sub-service on a simulated machine and shows what it published."};
    app.add_option("machine", o.machinePath, "machine file (JSON); the empty machine without one");
    app.add_flag("--json", o.json, "print one JSON document");
    app.add_option("--timeout", o.timeoutMs, "the \"Timeout\" value in milliseconds (default 60000)");
    app.add_option("--timeout-type", o.timeoutType, "type of \"Timeout\": dword, binary, qword, sz, none")
        ->check(CLI::IsMember({"dword", "binary", "qword", "sz", "none"}));
    app.add_option("--timeout-size", o.timeoutSize, "bytes of \"Timeout\" written (default: the type's size)");
    app.add_flag("--no-vlmide", o.withoutVlmide, "leave the \"VLMIDE\" subkey out of the host key");
    app.add_flag("--no-timeout", o.withoutTimeout, "leave the \"Timeout\" value out");
    app.add_option("--library", o.libraryPath, "the sub-service library to load");
    app.add_flag("--echo-events", o.echoEvents, "echo each reported event to standard error as it happens");
    CLI11_PARSE(app, argc, argv);

    std::unique_ptr<SimMachine> machine = std::make_unique<SimMachine>();
    if (!o.machinePath.empty()) {
        std::string error;
        machine = simLoadMachineFile(o.machinePath, error);
        if (!machine) {
            std::fprintf(stderr, "vlmide-sim: %s: %s\n", o.machinePath.c_str(), error.c_str());
            return 2;
        }
    }

    SubServiceControlFn control = nullptr;
    std::string message;
    if (loadSubService(o.libraryPath, &control, &message) != 0) {
        std::fprintf(stderr, "vlmide-sim: %s\n", message.c_str());
        return 2;
    }
    simEchoEvents(o.echoEvents);
    if (DWORD r = simInstallMachine(machine.get()); r != 0) {
        std::fprintf(stderr, "vlmide-sim: the machine's hardware map could not be written (%lu)\n",
                     static_cast<unsigned long>(r));
        return 2;
    }
    // The simulated machine starts as after a boot: no published data set from an earlier run.
    deleteRegistryTree(HKEY_LOCAL_MACHINE, kPublishedRoot);

    HKEY hostKey = nullptr;
    if (LONG r = createHostKey(o, &hostKey); r != ERROR_SUCCESS) {
        std::fprintf(stderr, "vlmide-sim: the host key could not be created (%ld)\n", static_cast<long>(r));
        return 2;
    }

    std::vector<StepRecord> steps;
    steps.push_back(runStep(control, "start", 1, &hostKey));
    steps.push_back(runStep(control, "stop", 4, nullptr));

    std::vector<RegistryKeyCopy> keys;
    LONG treeResult = readRegistryTree(HKEY_LOCAL_MACHINE, kPublishedRoot, &keys);
    if (o.json)
        printJson(o, steps, keys, treeResult);
    else
        printText(o, steps, keys, treeResult);

    RegCloseKey(hostKey);
    deleteRegistryTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\VelmarStorage\\vlmide-sim");
    simUninstallMachine();
    return 0;
}
