// Keeping a capture away from the running agent: the sub-service loaded by vlmide-capture must not publish into
// the agent's data set, nor take the names its readers and its own worker use. On Windows the DLL's imports of
// RegOpenKeyA/RegOpenKeyExA and CreateMutexA/CreateEventA are pointed here: HKLM\SYSTEM, where the data set
// lives, opens a volatile key of this process under HKEY_CURRENT_USER instead, and a named mutex or event gets a
// name of this process. Natively the registry and the names are the process's own already.
#pragma once

#include <string>

#include "vlwin32.h"

// Where the sub-service's HKLM\SYSTEM is during the capture: root and path.
HKEY isolatedSystemRoot();
std::string isolatedSystemPath();

#if defined(_WIN32)
// Patches the module's imports; 0 or a Windows error, with a message.
DWORD isolateFromAgent(HMODULE module, std::string* message);
#endif
// Removes what the sub-service wrote in its stand-in for HKLM\SYSTEM.
void endIsolation();
// A key path of the published data set as the capture read it, written as the agent's readers see it
// ("SYSTEM\VelmarStorage\Ide\AtaDisk").
std::string agentKeyPath(const std::string& isolatedPath);
