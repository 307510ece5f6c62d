// The host agent's configuration key for the sub-service, as the agent would make it, and the forms of it that
// show start-up's failures: no "VLMIDE" subkey, no "Timeout", a "Timeout" of another type or length.
#pragma once

#include <cstdint>
#include <string>

#include "vlwin32.h"

constexpr int kMaxTimeoutSize = 32;
// A host's poll interval when the machine file names none: one minute.
constexpr uint32_t kDefaultTimeoutMs = 60000;

struct HostConfig {
    uint32_t timeoutMs = kDefaultTimeoutMs;
    std::string timeoutType = "dword";  // dword, binary, qword, sz, none
    int timeoutSize = -1;               // bytes written; -1 for the type's own size
    bool withoutVlmide = false;
    bool withoutTimeout = false;
};

constexpr char kHostKeyParent[] = "SOFTWARE\\VelmarStorage\\vlmide-sim";
constexpr char kHostKeyPath[] = "SOFTWARE\\VelmarStorage\\vlmide-sim\\Host";

// Creates the key afresh; 0 or the registry error.
LONG createHostKey(const HostConfig& config, HKEY* hostKey);
// Closes the key and removes everything the tool put under HKLM\SOFTWARE.
void removeHostKey(HKEY hostKey);
