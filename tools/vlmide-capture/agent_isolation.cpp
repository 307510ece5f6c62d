#include "agent_isolation.h"

#include "dataset/registry_tree.h"

#if defined(_WIN32)
#include "machine/host_win.h"
#endif

namespace {

constexpr char kSystemName[] = "SYSTEM";
constexpr char kHardwareMap[] = "HARDWARE\\DEVICEMAP\\Scsi";
bool gServedMap = false;

std::string lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

#if defined(_WIN32)
HKEY gIsolatedSystem = nullptr;

decltype(&RegOpenKeyA) gRegOpenKeyA = nullptr;
decltype(&RegOpenKeyExA) gRegOpenKeyExA = nullptr;
decltype(&CreateMutexA) gCreateMutexA = nullptr;
decltype(&CreateEventA) gCreateEventA = nullptr;

bool isSystem(HKEY root, LPCSTR subkey) {
    return root == HKEY_LOCAL_MACHINE && subkey && lower(subkey) == lower(kSystemName);
}

// A key of the hardware map (the map itself or a port under it), when the map is served from this process.
bool isHardwareMap(HKEY root, LPCSTR subkey) {
    if (!gServedMap || root != HKEY_LOCAL_MACHINE || !subkey) return false;
    std::string path = lower(subkey), map = lower(kHardwareMap);
    return path.compare(0, map.size(), map) == 0 && (path.size() == map.size() || path[map.size()] == '\\');
}

// Only reading: the served map is the capture's, and the sub-service only reads a map.
LONG openServedMap(LPCSTR subkey, PHKEY result) {
    std::string path = hardwareMapPath() + std::string(subkey).substr(sizeof kHardwareMap - 1);
    return RegOpenKeyExA(hardwareMapRoot(), path.c_str(), 0, KEY_READ, result);
}

// The key handle is the process's own: the caller closes it as it would close HKLM\SYSTEM.
LONG openIsolated(PHKEY result) {
    return RegOpenKeyExA(isolatedSystemRoot(), isolatedSystemPath().c_str(), 0, KEY_ALL_ACCESS, result);
}

LONG WINAPI IsolatedRegOpenKeyA(HKEY root, LPCSTR subkey, PHKEY result) {
    if (isSystem(root, subkey)) return openIsolated(result);
    if (isHardwareMap(root, subkey)) return openServedMap(subkey, result);
    return gRegOpenKeyA(root, subkey, result);
}

LONG WINAPI IsolatedRegOpenKeyExA(HKEY root, LPCSTR subkey, DWORD options, REGSAM access, PHKEY result) {
    if (isSystem(root, subkey)) return openIsolated(result);
    if (isHardwareMap(root, subkey)) return openServedMap(subkey, result);
    return gRegOpenKeyExA(root, subkey, options, access, result);
}

std::string privateName(LPCSTR name) { return "vlmide-capture-" + std::to_string(GetCurrentProcessId()) + "-" + name; }

HANDLE WINAPI IsolatedCreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL owner, LPCSTR name) {
    if (!name) return gCreateMutexA(attributes, owner, name);
    return gCreateMutexA(attributes, owner, privateName(name).c_str());
}

HANDLE WINAPI IsolatedCreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manual, BOOL initial, LPCSTR name) {
    if (!name) return gCreateEventA(attributes, manual, initial, name);
    return gCreateEventA(attributes, manual, initial, privateName(name).c_str());
}
#endif

}  // namespace

HKEY isolatedSystemRoot() {
#if defined(_WIN32)
    return HKEY_CURRENT_USER;
#else
    return HKEY_LOCAL_MACHINE;
#endif
}

std::string isolatedSystemPath() {
#if defined(_WIN32)
    return "Software\\VelmarStorage\\vlmide-capture-" + std::to_string(GetCurrentProcessId()) + "\\SYSTEM";
#else
    return kSystemName;
#endif
}

void serveHardwareMap(bool servedMap) { gServedMap = servedMap; }

HKEY hardwareMapRoot() { return gServedMap ? isolatedSystemRoot() : HKEY_LOCAL_MACHINE; }

std::string hardwareMapPath() {
    if (!gServedMap) return kHardwareMap;
    std::string system = isolatedSystemPath();
    return system.substr(0, system.rfind('\\') + 1) + kHardwareMap;
}

#if defined(_WIN32)
DWORD isolateFromAgent(HMODULE module, std::string* message) {
    DWORD result =
        static_cast<DWORD>(RegCreateKeyExA(isolatedSystemRoot(), isolatedSystemPath().c_str(), 0, nullptr,
                                           REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &gIsolatedSystem, nullptr));
    if (result != 0) {
        *message = "cannot make the capture's own key for the data set (error " + std::to_string(result) + ")";
        return result;
    }
    struct Slot {
        const char* library;
        const char* function;
        void* replacement;
        void** original;
    };
    const Slot slots[] = {
        {"ADVAPI32.dll", "RegOpenKeyA", reinterpret_cast<void*>(IsolatedRegOpenKeyA),
         reinterpret_cast<void**>(&gRegOpenKeyA)},
        {"ADVAPI32.dll", "RegOpenKeyExA", reinterpret_cast<void*>(IsolatedRegOpenKeyExA),
         reinterpret_cast<void**>(&gRegOpenKeyExA)},
        {"KERNEL32.dll", "CreateMutexA", reinterpret_cast<void*>(IsolatedCreateMutexA),
         reinterpret_cast<void**>(&gCreateMutexA)},
        {"KERNEL32.dll", "CreateEventA", reinterpret_cast<void*>(IsolatedCreateEventA),
         reinterpret_cast<void**>(&gCreateEventA)},
    };
    for (const Slot& s : slots) {
        void* original = nullptr;
        result = hostPatchImport(module, s.library, s.function, s.replacement, &original);
        // The sub-service imports all four; one missing is a DLL this program does not know.
        if (result != 0) {
            *message = std::string("cannot keep the sub-service from the agent's ") + s.function + " (error " +
                       std::to_string(result) + ")";
            return result;
        }
        *s.original = original;
    }
    return 0;
}
#endif

void endIsolation() {
#if defined(_WIN32)
    if (gIsolatedSystem) RegCloseKey(gIsolatedSystem);
    gIsolatedSystem = nullptr;
    std::string path = isolatedSystemPath();
    deleteRegistryTree(isolatedSystemRoot(), path.substr(0, path.rfind('\\')));
#endif
}

std::string agentKeyPath(const std::string& isolatedPath) {
    std::string prefix = lower(isolatedSystemPath());
    if (lower(isolatedPath).rfind(prefix, 0) != 0) return isolatedPath;
    return kSystemName + isolatedPath.substr(prefix.size());
}
