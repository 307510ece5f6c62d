// vlmide-service-sim.exe: the tests' build of vlmide-service.exe. The same service over the shipped, unchanged
// vlmide.dll, with the simulated machine put behind the DLL as the test host does it, and a trace written to a
// file, one JSON object a line, so that a test in another process reads what happened in order:
//   {"kind": "event", "id", "type", "strings"}  every event as the Event Log is handed it: the service's own, and
//                                               the sub-service's through the shipped vlstrutl.dll
//   {"kind": "status", "state", "checkpoint", "waitHint", "accepted", "win32Exit", "specificExit"}  SetServiceStatus
//   {"kind": "call", "code"}, {"kind": "return", "code", "result"}  each SubServiceControl call of the service
//   vlmide-service-sim.exe --machine MACHINE.json --events EVENTS.jsonl
// Without them it reads both from the service's Parameters key (REG_SZ "TestMachine" and "TestEvents"), so that a
// test can install it under the shipped program's name with install.cmd, which passes no arguments.
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "machine/host_win.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "service.h"

namespace {

std::string gMachinePath;
std::string gEventsPath;
std::unique_ptr<SimMachine> gMachine;
std::mutex gEventsLock;

typedef BOOL(WINAPI* ReportEventFn)(HANDLE, WORD, WORD, DWORD, PSID, WORD, DWORD, LPCSTR*, LPVOID);
ReportEventFn gServiceReportEvent = nullptr;
ReportEventFn gLibraryReportEvent = nullptr;

void record(const nlohmann::json& line) {
    std::lock_guard<std::mutex> guard(gEventsLock);
    if (FILE* f = std::fopen(gEventsPath.c_str(), "ab")) {
        std::fprintf(f, "%s\n", line.dump().c_str());
        std::fclose(f);
    }
}

void recordEvent(WORD type, DWORD id, WORD count, LPCSTR* strings) {
    nlohmann::json line = {{"kind", "event"}, {"id", id}, {"type", type}, {"strings", nlohmann::json::array()}};
    for (WORD i = 0; i < count; ++i) line["strings"].push_back(strings[i] ? strings[i] : "");
    record(line);
}

typedef BOOL(WINAPI* SetServiceStatusFn)(SERVICE_STATUS_HANDLE, LPSERVICE_STATUS);
SetServiceStatusFn gSetServiceStatus = nullptr;

BOOL WINAPI recordingSetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS s) {
    record({{"kind", "status"},
            {"state", s->dwCurrentState},
            {"checkpoint", s->dwCheckPoint},
            {"waitHint", s->dwWaitHint},
            {"accepted", s->dwControlsAccepted},
            {"win32Exit", s->dwWin32ExitCode},
            {"specificExit", s->dwServiceSpecificExitCode}});
    return gSetServiceStatus(handle, s);
}

typedef DWORD (*SubServiceEntry)(WORD code, void* parameter);
SubServiceEntry gSubServiceControl = nullptr;

DWORD tracingSubServiceControl(WORD code, void* parameter) {
    record({{"kind", "call"}, {"code", code}});
    DWORD result = gSubServiceControl(code, parameter);
    record({{"kind", "return"}, {"code", code}, {"result", result}});
    return result;
}

typedef FARPROC(WINAPI* GetProcAddressFn)(HMODULE, LPCSTR);
GetProcAddressFn gGetProcAddress = nullptr;

// The service finds the entry point by name; it is handed the tracing one in its place.
FARPROC WINAPI tracingGetProcAddress(HMODULE module, LPCSTR name) {
    FARPROC entry = gGetProcAddress(module, name);
    if (entry == nullptr || reinterpret_cast<uintptr_t>(name) <= 0xFFFF || std::strcmp(name, "SubServiceControl") != 0)
        return entry;
    gSubServiceControl = reinterpret_cast<SubServiceEntry>(reinterpret_cast<void*>(entry));
    return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(tracingSubServiceControl));
}

BOOL WINAPI serviceReportEvent(HANDLE source, WORD type, WORD category, DWORD id, PSID user, WORD count, DWORD size,
                               LPCSTR* strings, LPVOID data) {
    recordEvent(type, id, count, strings);
    return gServiceReportEvent(source, type, category, id, user, count, size, strings, data);
}

BOOL WINAPI libraryReportEvent(HANDLE source, WORD type, WORD category, DWORD id, PSID user, WORD count, DWORD size,
                               LPCSTR* strings, LPVOID data) {
    recordEvent(type, id, count, strings);
    return gLibraryReportEvent(source, type, category, id, user, count, size, strings, data);
}

DWORD putMachineBehind(HMODULE subService, std::string* message) {
    std::string error;
    gMachine = simLoadMachineFile(gMachinePath, error);
    if (!gMachine) {
        *message = gMachinePath + ": " + error;
        return ERROR_INVALID_DATA;
    }
    if (DWORD r = simInstallMachine(gMachine.get()); r != 0) {
        *message = "the machine could not be installed";
        return r;
    }
    DWORD r = hostPatchModule(subService, nullptr);
    HMODULE csmi = GetModuleHandleA("VLMMDISK.dll");
    if (r == 0 && csmi) r = hostPatchModule(csmi, nullptr);
    // The sub-service's events go to the shipped vlstrutl.dll after all, whose report is recorded on its way out.
    HMODULE library = GetModuleHandleA("vlstrutl.dll");
    void* report = library ? reinterpret_cast<void*>(GetProcAddress(library, "VlmMgmtReportError")) : nullptr;
    if (r == 0 && !report) r = ERROR_PROC_NOT_FOUND;
    if (r == 0) r = hostPatchImport(subService, "vlstrutl.dll", "VlmMgmtReportError", report, nullptr);
    if (r == 0)
        r = hostPatchImport(library, "ADVAPI32.dll", "ReportEventA", reinterpret_cast<void*>(libraryReportEvent),
                            reinterpret_cast<void**>(&gLibraryReportEvent));
    if (r != 0) *message = "the imports of vlmide.dll could not be pointed at the machine";
    return r;
}

const ServiceHooks kSimHooks = {putMachineBehind};

std::string parameterText(const char* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceParametersPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return "";
    char text[MAX_PATH] = {};
    DWORD size = sizeof text - 1, type = 0;
    LONG read = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS && type == REG_SZ ? std::string(text) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--machine") == 0)
            gMachinePath = argv[i + 1];
        else if (std::strcmp(argv[i], "--events") == 0)
            gEventsPath = argv[i + 1];
    }
    if (gMachinePath.empty()) gMachinePath = parameterText("TestMachine");
    if (gEventsPath.empty()) gEventsPath = parameterText("TestEvents");
    if (gMachinePath.empty() || gEventsPath.empty()) {
        std::fprintf(stderr, "usage: vlmide-service-sim.exe --machine MACHINE.json --events EVENTS.jsonl\n");
        return 2;
    }
    HMODULE program = GetModuleHandleA(nullptr);
    if (hostPatchImport(program, "ADVAPI32.dll", "ReportEventA", reinterpret_cast<void*>(serviceReportEvent),
                        reinterpret_cast<void**>(&gServiceReportEvent)) != 0 ||
        hostPatchImport(program, "ADVAPI32.dll", "SetServiceStatus", reinterpret_cast<void*>(recordingSetServiceStatus),
                        reinterpret_cast<void**>(&gSetServiceStatus)) != 0 ||
        hostPatchImport(program, "KERNEL32.dll", "GetProcAddress", reinterpret_cast<void*>(tracingGetProcAddress),
                        reinterpret_cast<void**>(&gGetProcAddress)) != 0) {
        std::fprintf(stderr, "vlmide-service-sim: an import to trace is missing\n");
        return 1;
    }
    const char* pass[] = {argv[0]};
    return serviceProgramMain(1, const_cast<char**>(pass), &kSimHooks);
}
