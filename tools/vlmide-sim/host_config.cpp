#include "host_config.h"

#include <algorithm>

#include "dataset/registry_tree.h"

namespace {

DWORD timeoutTypeCode(const std::string& name) {
    if (name == "binary") return REG_BINARY;
    if (name == "qword") return REG_QWORD;
    if (name == "sz") return REG_SZ;
    if (name == "none") return REG_NONE;
    return REG_DWORD;
}

constexpr char kAgentSoftwareKey[] = "SOFTWARE\\VelmarStorage";
// Whether the agent's own SOFTWARE key was there before the tool made its host key under it.
bool gAgentKeyExisted = true;

bool keyExists(const char* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

}  // namespace

LONG createHostKey(const HostConfig& c, HKEY* hostKey) {
    gAgentKeyExisted = keyExists(kAgentSoftwareKey);
    deleteRegistryTree(HKEY_LOCAL_MACHINE, kHostKeyPath);
    DWORD disposition = 0;
    LONG r = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kHostKeyPath, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                             hostKey, &disposition);
    if (r != ERROR_SUCCESS || c.withoutVlmide) return r;
    HKEY config = nullptr;
    r = RegCreateKeyExA(*hostKey, "VLMIDE", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &config,
                        &disposition);
    if (r != ERROR_SUCCESS) return r;
    if (!c.withoutTimeout) {
        BYTE bytes[kMaxTimeoutSize] = {};
        unsigned long long value = c.timeoutMs;
        for (unsigned i = 0; i < 8; ++i) bytes[i] = static_cast<BYTE>(value >> (8 * i));
        DWORD type = timeoutTypeCode(c.timeoutType);
        DWORD size = type == REG_QWORD ? 8 : 4;
        if (type == REG_SZ) {
            std::string text = std::to_string(c.timeoutMs);
            size = static_cast<DWORD>(text.size() + 1);
            std::fill(std::begin(bytes), std::end(bytes), 0);
            std::copy(text.begin(), text.end(), bytes);
        }
        if (c.timeoutSize >= 0) size = static_cast<DWORD>(std::min<int>(c.timeoutSize, kMaxTimeoutSize));
        r = RegSetValueExA(config, "Timeout", 0, type, bytes, size);
    }
    RegCloseKey(config);
    return r;
}

void removeHostKey(HKEY hostKey) {
    if (hostKey != nullptr) RegCloseKey(hostKey);
    deleteRegistryTree(HKEY_LOCAL_MACHINE, kHostKeyParent);
    if (!gAgentKeyExisted) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kAgentSoftwareKey);
}
