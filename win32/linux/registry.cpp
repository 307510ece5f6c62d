// The in-memory HKEY_LOCAL_MACHINE tree.
//
// Names are compared without regard to case and keep the case they were created with. Subkeys and values are
// enumerated in name order, folded to lower case, which is the order Wine gives; Windows documents no value
// order. Deleting a key detaches it from the tree; its open handles keep it alive and answer ERROR_KEY_DELETED.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fault_trace.h"
#include "vlwin32.h"
#include "vlwin32_test.h"

namespace {

constexpr LSTATUS kErrorNoAccess = 998;

struct Value {
    std::string name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

struct Key {
    std::string name;
    bool isVolatile = false;
    bool deleted = false;
    Key* parent = nullptr;
    FILETIME lastWrite{};
    std::map<std::string, std::shared_ptr<Key>> subkeys;  // by folded name
    std::map<std::string, Value> values;                  // by folded name
};

struct Registry {
    std::mutex lock;
    std::shared_ptr<Key> root = std::make_shared<Key>();
    std::map<uintptr_t, std::shared_ptr<Key>> open;
    // Never reused, so that a stale HKEY answers ERROR_INVALID_HANDLE instead of reaching another key.
    uintptr_t nextHandle = 0x1000;
};

std::string fold(const std::string& name) {
    std::string f = name;
    for (char& c : f) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return f;
}

Key& addBaseKey(Key& parent, const char* name) {
    auto key = std::make_shared<Key>();
    key->name = name;
    key->parent = &parent;
    Key& added = *key;
    parent.subkeys[fold(name)] = std::move(key);
    return added;
}

// The keys every Windows installation has under HKLM, so that the system finds "SYSTEM" and the hardware map's
// parent as it does on Windows.
void addBaseKeys(Key& root) {
    Key& hardware = addBaseKey(root, "HARDWARE");
    addBaseKey(hardware, "DESCRIPTION");
    addBaseKey(hardware, "DEVICEMAP");
    addBaseKey(root, "SAM");
    addBaseKey(root, "SECURITY");
    addBaseKey(root, "SOFTWARE");
    addBaseKey(root, "SYSTEM");
}

// Never destroyed: a thread may still close a key while the process runs its exit handlers.
Registry& registry() {
    static Registry* r = [] {
        Registry* made = new Registry;
        addBaseKeys(*made->root);
        return made;
    }();
    return *r;
}

FILETIME now() {
    // 100 ns intervals since 1601, the FILETIME epoch.
    auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    uint64_t ticks =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100) +
        116444736000000000ull;
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

bool isPredefined(HKEY key) {
    uint32_t low = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key));
    uintptr_t high = reinterpret_cast<uintptr_t>(key) >> 32;
    return low >= 0x80000000u && low <= 0x80000006u && (high == 0 || high == 0xFFFFFFFFu);
}

bool isLocalMachine(HKEY key) {
    return isPredefined(key) && static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)) == 0x80000002u;
}

// Registry locked.
LSTATUS resolve(HKEY key, std::shared_ptr<Key>& out) {
    Registry& r = registry();
    if (isLocalMachine(key)) {
        out = r.root;
        return ERROR_SUCCESS;
    }
    auto found = r.open.find(reinterpret_cast<uintptr_t>(key));
    if (found == r.open.end()) {
        return ERROR_INVALID_HANDLE;
    }
    if (found->second->deleted) {
        return ERROR_KEY_DELETED;
    }
    out = found->second;
    return ERROR_SUCCESS;
}

// Splits a subkey path. A leading backslash is refused as Windows does; empty components between or after
// backslashes are skipped, as Wine accepts "A\\\\B" and "A\\".
LSTATUS splitPath(LPCSTR path, std::vector<std::string>& parts) {
    if (path == nullptr) {
        return ERROR_SUCCESS;
    }
    if (path[0] == '\\') {
        return ERROR_BAD_PATHNAME;
    }
    std::string current;
    for (const char* p = path;; ++p) {
        if (*p == '\\' || *p == '\0') {
            if (!current.empty()) {
                parts.push_back(current);
            }
            current.clear();
            if (*p == '\0') {
                break;
            }
        } else {
            current += *p;
        }
    }
    return ERROR_SUCCESS;
}

// Registry locked.
LSTATUS walk(std::shared_ptr<Key> from, const std::vector<std::string>& parts, std::shared_ptr<Key>& out) {
    for (const std::string& part : parts) {
        auto found = from->subkeys.find(fold(part));
        if (found == from->subkeys.end()) {
            return ERROR_FILE_NOT_FOUND;
        }
        from = found->second;
    }
    out = from;
    return ERROR_SUCCESS;
}

// Registry locked. The root is always reached through HKEY_LOCAL_MACHINE itself.
HKEY newHandle(const std::shared_ptr<Key>& key) {
    Registry& r = registry();
    if (key == r.root) {
        return HKEY_LOCAL_MACHINE;
    }
    uintptr_t h = r.nextHandle;
    r.nextHandle += 4;
    r.open[h] = key;
    return reinterpret_cast<HKEY>(h);
}

bool isString(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

void markDeleted(Key& key) {
    key.deleted = true;
    for (auto& sub : key.subkeys) {
        markDeleted(*sub.second);
    }
    key.subkeys.clear();
    key.values.clear();
}

// Registry locked. The key that subKey names below key, which must exist.
LSTATUS findKey(HKEY key, LPCSTR subKey, std::shared_ptr<Key>& target) {
    std::shared_ptr<Key> base;
    if (LSTATUS s = resolve(key, base); s != ERROR_SUCCESS) {
        return s;
    }
    std::vector<std::string> parts;
    if (LSTATUS s = splitPath(subKey, parts); s != ERROR_SUCCESS) {
        return s;
    }
    return walk(base, parts, target);
}

// The fault point of the registry calls: the nth call from now (create, open, set, query, delete, enum) fails with
// the armed error, before it looks at its arguments; the countdown is shared by all threads.
std::atomic<unsigned> g_registryFailCountdown{0};
std::atomic<LSTATUS> g_registryFailError{ERROR_SUCCESS};
std::atomic<unsigned long> g_registryCallCount{0};
// The call that failed last by injection, "function name" (the name: a subkey or a value name, when it has one),
// so that a sweep knows which point it hit. Written only by the one call that takes the failure.
std::mutex g_injectedLock;
char g_injectedCall[320] = "";

// A fault armed by name: the next call of that function with that name fails, once.
std::string g_namedFunction;
std::string g_namedName;
LSTATUS g_namedError = ERROR_SUCCESS;
std::atomic<bool> g_namedArmed{false};

bool sameName(const char* a, const std::string& b) { return a != nullptr ? b == a : b.empty(); }

LSTATUS injectedRegistryFailure(const char* function, const char* name) {
    g_registryCallCount.fetch_add(1);
    vlw32::traceFaultPoint("registry", function, name != nullptr ? name : "");
    if (g_namedArmed.load()) {
        std::lock_guard<std::mutex> lk(g_injectedLock);
        if (g_namedArmed.load() && g_namedFunction == function && sameName(name, g_namedName)) {
            g_namedArmed.store(false);
            std::snprintf(g_injectedCall, sizeof g_injectedCall, "%s %s", function, name != nullptr ? name : "");
            return g_namedError;
        }
    }
    unsigned left = g_registryFailCountdown.load();
    while (left != 0 && !g_registryFailCountdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 1) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lk(g_injectedLock);
    std::snprintf(g_injectedCall, sizeof g_injectedCall, "%s %s", function, name != nullptr ? name : "");
    return g_registryFailError.load();
}

}  // namespace

extern "C" void vlw32FailRegistryCall(unsigned nth, LSTATUS error) {
    g_registryFailError.store(error);
    g_registryFailCountdown.store(nth);
    if (nth != 0) {
        std::lock_guard<std::mutex> lk(g_injectedLock);
        g_injectedCall[0] = '\0';
    }
}

extern "C" void vlw32FailRegistryCallNamed(const char* function, const char* name, LSTATUS error) {
    std::lock_guard<std::mutex> lk(g_injectedLock);
    g_injectedCall[0] = '\0';
    g_namedFunction = function != nullptr ? function : "";
    g_namedName = name != nullptr ? name : "";
    g_namedError = error;
    g_namedArmed.store(function != nullptr);
}

extern "C" void vlw32InjectedRegistryCall(char* text, unsigned size) {
    if (size == 0) return;
    std::lock_guard<std::mutex> lk(g_injectedLock);
    std::snprintf(text, size, "%s", g_injectedCall);
}

extern "C" unsigned long vlw32RegistryCallCount(void) { return g_registryCallCount.load(); }

extern "C" LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
    if (LSTATUS injected = injectedRegistryFailure("RegOpenKeyExA", subKey); injected != ERROR_SUCCESS) {
        return injected;
    }
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lk(registry().lock);
    std::shared_ptr<Key> target;
    if (LSTATUS s = findKey(key, subKey, target); s != ERROR_SUCCESS) {
        return s;
    }
    *result = newHandle(target);
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegOpenKeyA(HKEY key, LPCSTR subKey, PHKEY result) {
    if (subKey == nullptr || *subKey == '\0') {
        if (result == nullptr) {
            return ERROR_INVALID_PARAMETER;
        }
        if (LSTATUS injected = injectedRegistryFailure("RegOpenKeyA", nullptr); injected != ERROR_SUCCESS) {
            return injected;
        }
        // Documented, and Wine agrees: no new handle, the caller's own comes back.
        std::lock_guard<std::mutex> lk(registry().lock);
        std::shared_ptr<Key> base;
        if (LSTATUS s = resolve(key, base); s != ERROR_SUCCESS) {
            return s;
        }
        *result = key;
        return ERROR_SUCCESS;
    }
    return RegOpenKeyExA(key, subKey, 0, KEY_ALL_ACCESS, result);
}

extern "C" LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options,
                                          REGSAM access, LPSECURITY_ATTRIBUTES attributes, PHKEY result,
                                          LPDWORD disposition) {
    if (LSTATUS injected = injectedRegistryFailure("RegCreateKeyExA", subKey); injected != ERROR_SUCCESS) {
        return injected;
    }
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lk(registry().lock);
    std::shared_ptr<Key> current;
    if (LSTATUS s = resolve(key, current); s != ERROR_SUCCESS) {
        return s;
    }
    std::vector<std::string> parts;
    if (LSTATUS s = splitPath(subKey, parts); s != ERROR_SUCCESS) {
        return s;
    }
    bool wantVolatile = (options & REG_OPTION_VOLATILE) != 0;
    bool created = false;
    for (const std::string& part : parts) {
        std::string folded = fold(part);
        auto found = current->subkeys.find(folded);
        if (found != current->subkeys.end()) {
            current = found->second;
            continue;
        }
        // Every missing key on the path is made with the caller's option; none of them may be stored under a
        // volatile key (the volatile part of the tree is not saved, so a stored child could not survive it).
        if (current->isVolatile && !wantVolatile) {
            return ERROR_CHILD_MUST_BE_VOLATILE;
        }
        auto fresh = std::make_shared<Key>();
        fresh->name = part;
        fresh->isVolatile = wantVolatile;
        fresh->parent = current.get();
        fresh->lastWrite = now();
        current->subkeys[folded] = fresh;
        current->lastWrite = fresh->lastWrite;
        current = fresh;
        created = true;
    }
    *result = newHandle(current);
    if (disposition != nullptr) {
        *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey) {
    if (LSTATUS injected = injectedRegistryFailure("RegDeleteKeyA", subKey); injected != ERROR_SUCCESS) {
        return injected;
    }
    if (subKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lk(registry().lock);
    std::shared_ptr<Key> target;
    if (LSTATUS s = findKey(key, subKey, target); s != ERROR_SUCCESS) {
        return s;
    }
    if (target == registry().root || !target->subkeys.empty()) {
        return ERROR_ACCESS_DENIED;
    }
    target->deleted = true;
    target->values.clear();
    target->parent->subkeys.erase(fold(target->name));
    target->parent->lastWrite = now();
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegDeleteValueA(HKEY key, LPCSTR valueName) {
    if (LSTATUS injected = injectedRegistryFailure("RegDeleteValueA", valueName); injected != ERROR_SUCCESS) {
        return injected;
    }
    std::lock_guard<std::mutex> lk(registry().lock);
    std::shared_ptr<Key> k;
    if (LSTATUS s = resolve(key, k); s != ERROR_SUCCESS) {
        return s;
    }
    if (k->values.erase(fold(valueName != nullptr ? valueName : "")) == 0) {
        return ERROR_FILE_NOT_FOUND;
    }
    k->lastWrite = now();
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                                         DWORD size) {
    if (LSTATUS injected = injectedRegistryFailure("RegSetValueExA", valueName); injected != ERROR_SUCCESS) {
        return injected;
    }
    if (data == nullptr && size != 0) {
        return kErrorNoAccess;
    }
    std::lock_guard<std::mutex> lk(registry().lock);
    std::shared_ptr<Key> k;
    if (LSTATUS s = resolve(key, k); s != ERROR_SUCCESS) {
        return s;
    }
    std::string name = valueName != nullptr ? valueName : "";
    std::vector<BYTE> stored(data, data + size);
    // A string stored without its terminator reads back with one: Wine's result, which Windows' conversion of
    // the ANSI string to the stored Unicode form gives as well.
    if (isString(type) && size != 0 && stored.back() != 0) {
        stored.push_back(0);
    }
    auto existing = k->values.find(fold(name));
    // Rewriting a value with the type and bytes it holds changes nothing, and the key's last write time stays,
    // as Windows and Wine keep it: readers that date the data by that time see when it last changed.
    if (existing != k->values.end() && existing->second.type == type && existing->second.data == stored) {
        return ERROR_SUCCESS;
    }
    Value& v = k->values[fold(name)];
    if (v.name.empty()) {
        v.name = name;
    }
    v.type = type;
    v.data = std::move(stored);
    k->lastWrite = now();
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                           LPDWORD size) {
    if (LSTATUS injected = injectedRegistryFailure("RegQueryValueExA", valueName); injected != ERROR_SUCCESS) {
        return injected;
    }
    if (data != nullptr && size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lk(registry().lock);
    std::shared_ptr<Key> k;
    if (LSTATUS s = resolve(key, k); s != ERROR_SUCCESS) {
        return s;
    }
    auto found = k->values.find(fold(valueName != nullptr ? valueName : ""));
    if (found == k->values.end()) {
        return ERROR_FILE_NOT_FOUND;
    }
    const Value& v = found->second;
    DWORD needed = static_cast<DWORD>(v.data.size());
    if (type != nullptr) {
        *type = v.type;
    }
    if (data != nullptr && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (data != nullptr && needed != 0) {
        std::copy(v.data.begin(), v.data.end(), data);
    }
    if (size != nullptr) {
        *size = needed;
    }
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                                        LPSTR className, LPDWORD classLength, PFILETIME lastWrite) {
    if (LSTATUS injected = injectedRegistryFailure("RegEnumKeyExA", nullptr); injected != ERROR_SUCCESS) {
        return injected;
    }
    std::lock_guard<std::mutex> lk(registry().lock);
    std::shared_ptr<Key> k;
    if (LSTATUS s = resolve(key, k); s != ERROR_SUCCESS) {
        return s;
    }
    if (name == nullptr || nameLength == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (index >= k->subkeys.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    auto it = k->subkeys.begin();
    std::advance(it, index);
    const Key& sub = *it->second;
    // The length is in characters and must leave room for the terminator; on failure it is left as given.
    if (sub.name.size() + 1 > *nameLength) {
        return ERROR_MORE_DATA;
    }
    std::copy(sub.name.begin(), sub.name.end(), name);
    name[sub.name.size()] = '\0';
    *nameLength = static_cast<DWORD>(sub.name.size());
    if (className != nullptr && classLength != nullptr && *classLength != 0) {
        className[0] = '\0';
    }
    if (classLength != nullptr) {
        *classLength = 0;
    }
    if (lastWrite != nullptr) {
        *lastWrite = sub.lastWrite;
    }
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength, LPDWORD reserved,
                                        LPDWORD type, LPBYTE data, LPDWORD size) {
    if (LSTATUS injected = injectedRegistryFailure("RegEnumValueA", nullptr); injected != ERROR_SUCCESS) {
        return injected;
    }
    if (data != nullptr && size == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::lock_guard<std::mutex> lk(registry().lock);
    std::shared_ptr<Key> k;
    if (LSTATUS s = resolve(key, k); s != ERROR_SUCCESS) {
        return s;
    }
    if (name == nullptr || nameLength == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (index >= k->values.size()) {
        return ERROR_NO_MORE_ITEMS;
    }
    auto it = k->values.begin();
    std::advance(it, index);
    const Value& v = it->second;
    if (v.name.size() + 1 > *nameLength) {
        return ERROR_MORE_DATA;
    }
    DWORD needed = static_cast<DWORD>(v.data.size());
    if (type != nullptr) {
        *type = v.type;
    }
    // Too small a data buffer reports the size it needs and, as in Wine, leaves the name unwritten.
    if (data != nullptr && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    std::copy(v.name.begin(), v.name.end(), name);
    name[v.name.size()] = '\0';
    *nameLength = static_cast<DWORD>(v.name.size());
    if (data != nullptr && needed != 0) {
        std::copy(v.data.begin(), v.data.end(), data);
    }
    if (size != nullptr) {
        *size = needed;
    }
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegQueryInfoKeyA(HKEY key, LPSTR className, LPDWORD classLength, LPDWORD reserved,
                                           LPDWORD subKeys, LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                           LPDWORD values, LPDWORD maxValueNameLength, LPDWORD maxValueLength,
                                           LPDWORD securityDescriptor, PFILETIME lastWrite) {
    if (LSTATUS injected = injectedRegistryFailure("RegQueryInfoKeyA", nullptr); injected != ERROR_SUCCESS) {
        return injected;
    }
    std::lock_guard<std::mutex> lk(registry().lock);
    std::shared_ptr<Key> k;
    if (LSTATUS s = resolve(key, k); s != ERROR_SUCCESS) {
        return s;
    }
    DWORD longestSubKey = 0;
    for (const auto& sub : k->subkeys) {
        longestSubKey = std::max(longestSubKey, static_cast<DWORD>(sub.second->name.size()));
    }
    DWORD longestName = 0;
    DWORD longestData = 0;
    for (const auto& entry : k->values) {
        const Value& v = entry.second;
        longestName = std::max(longestName, static_cast<DWORD>(v.name.size()));
        // Strings are held as UTF-16 on Windows and the ANSI call reports that stored size, as Wine does.
        DWORD stored = static_cast<DWORD>(v.data.size()) * (isString(v.type) ? 2u : 1u);
        longestData = std::max(longestData, stored);
    }
    if (className != nullptr && classLength != nullptr && *classLength != 0) {
        className[0] = '\0';
    }
    if (classLength != nullptr) {
        *classLength = 0;
    }
    if (subKeys != nullptr) {
        *subKeys = static_cast<DWORD>(k->subkeys.size());
    }
    if (maxSubKeyLength != nullptr) {
        *maxSubKeyLength = longestSubKey;
    }
    if (maxClassLength != nullptr) {
        *maxClassLength = 0;
    }
    if (values != nullptr) {
        *values = static_cast<DWORD>(k->values.size());
    }
    if (maxValueNameLength != nullptr) {
        *maxValueNameLength = longestName;
    }
    if (maxValueLength != nullptr) {
        *maxValueLength = longestData;
    }
    if (securityDescriptor != nullptr) {
        *securityDescriptor = 0;
    }
    if (lastWrite != nullptr) {
        *lastWrite = k->lastWrite;
    }
    return ERROR_SUCCESS;
}

extern "C" LSTATUS WINAPI RegCloseKey(HKEY key) {
    if (isPredefined(key)) {
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> lk(registry().lock);
    return registry().open.erase(reinterpret_cast<uintptr_t>(key)) != 0 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

extern "C" void vlw32ResetRegistry(void) {
    std::lock_guard<std::mutex> lk(registry().lock);
    Key& root = *registry().root;
    for (auto& sub : root.subkeys) {
        markDeleted(*sub.second);
    }
    root.subkeys.clear();
    root.values.clear();
    addBaseKeys(root);
}
