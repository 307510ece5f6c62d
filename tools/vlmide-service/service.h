// vlmide-service.exe: the sub-service hosted as a Windows service of its own, for servers without the agent. It
// loads vlmide.dll from its own folder, hands it its configuration key with code 1 and starts polling with code 2,
// turns the service controls into the sub-service's codes, and reports its own failures to the Event Log under the
// sub-service's source.
#pragma once

#include <string>

#include "vlwin32.h"

constexpr char kServiceName[] = "vlmide";
// The service's configuration key, whose subkey VLMIDE holds "Timeout" as the agent's own key would.
constexpr char kServiceParametersPath[] = "SYSTEM\\CurrentControlSet\\Services\\vlmide\\Parameters";
// The user-defined control that asks for a poll now (`sc control vlmide 128`).
constexpr DWORD kServiceControlPollNow = 128;

// What a build of the service adds around the shipped DLL: nothing in the shipped program; the tests' build puts
// the simulated machine behind the DLL once it is loaded, before its start.
struct ServiceHooks {
    // Returns 0, or an error that stops the service (reported with *message as the file).
    DWORD (*afterLoad)(HMODULE subService, std::string* message);
};

// The program: the service's dispatcher when the service manager started it; otherwise a word on how to run it.
int serviceProgramMain(int argc, char** argv, const ServiceHooks* hooks);
