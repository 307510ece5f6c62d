// Keeping a capture away from the running agent: the sub-service loaded by vlmide-capture must not publish into
// the agent's data set, nor take the names its readers and its own worker use. On Windows the DLL's imports of
// RegOpenKeyA/RegOpenKeyExA and CreateMutexA/CreateEventA are pointed here: HKLM\SYSTEM, where the data set
// lives, opens a volatile key of this process under HKEY_CURRENT_USER instead, and a named mutex or event gets a
// name of this process. A simulated machine's hardware map is served the same way. Natively the registry and the names are the process's own already.
#pragma once

#include <string>

#include "vlwin32.h"

// Where the sub-service's HKLM\SYSTEM is during the capture: root and path.
HKEY isolatedSystemRoot();
std::string isolatedSystemPath();

// Where the sub-service reads the hardware map during the capture: HKLM\HARDWARE\DEVICEMAP\Scsi itself, or, for
// a simulated machine on Windows (servedMap), a key of this process under the same root as its SYSTEM, at which
// the DLL's opens of the map are pointed: the machine's own map is then never written, nor read.
void serveHardwareMap(bool servedMap);
HKEY hardwareMapRoot();
std::string hardwareMapPath();

#if defined(_WIN32)
// Patches the module's imports; 0 or a Windows error, with a message.
DWORD isolateFromAgent(HMODULE module, std::string* message);
#endif
// Removes what the sub-service wrote in its stand-in for HKLM\SYSTEM.
void endIsolation();
// A key path of the published data set as the capture read it, written as the agent's readers see it
// ("SYSTEM\VelmarStorage\Ide\AtaDisk").
std::string agentKeyPath(const std::string& isolatedPath);
