#include "dataset/registry_tree.h"

#include "platform/windows_words.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

bool lessIgnoringCase(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return !lessIgnoringCase(a, b) && !lessIgnoringCase(b, a);
}

// Subkeys are enumerated by position, so a sibling deleted or created during the walk (hot-plug reconciliation
// resets AtaDisk without the data-set mutex) shifts the others by one: one of them may be skipped, another given
// twice. Each name is kept once, and the names the caller expects are added to be opened by name, whatever the
// enumeration gave.
std::vector<std::string> subkeyNames(HKEY key, const std::vector<std::string>& expected) {
    std::vector<std::string> names(expected);
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    std::sort(names.begin(), names.end(), lessIgnoringCase);
    names.erase(std::unique(names.begin(), names.end(), equalIgnoringCase), names.end());
    return names;
}

// A key is volatile when a non-volatile subkey cannot be made under it.
bool isVolatile(HKEY key) {
    HKEY probe = nullptr;
    DWORD disposition = 0;
    static const char kProbe[] = "vlmide-volatility-probe";
    LONG r = RegCreateKeyExA(key, kProbe, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &probe,
                             &disposition);
    if (r == ERROR_CHILD_MUST_BE_VOLATILE) return true;
    if (r == ERROR_SUCCESS) {
        RegCloseKey(probe);
        if (disposition == REG_CREATED_NEW_KEY) RegDeleteKeyA(key, kProbe);
    }
    return false;
}

void readKey(HKEY key, const std::string& path, std::vector<RegistryKeyCopy>* keys, bool probe,
             const std::vector<std::string>& expected) {
    RegistryKeyCopy copy;
    copy.path = path;
    // Taken before the probe, whose subkey would make the key look written by the reader.
    FILETIME written{};
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, &written) == ERROR_SUCCESS)
        copy.lastWrite = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    copy.volatilityKnown = probe;
    copy.volatileKey = probe && isVolatile(key);
    for (DWORD i = 0;; ++i) {
        char name[512];
        DWORD nameLength = sizeof name;
        DWORD type = 0;
        DWORD size = 0;
        LONG r = RegEnumValueA(key, i, name, &nameLength, nullptr, &type, nullptr, &size);
        if (r != ERROR_SUCCESS) break;
        RegistryValueCopy value;
        value.name.assign(name, nameLength);
        value.type = type;
        value.data.resize(size);
        DWORD got = size;
        if (size != 0 &&
            RegQueryValueExA(key, value.name.c_str(), nullptr, &type, value.data.data(), &got) == ERROR_SUCCESS)
            value.data.resize(got);
        copy.values.push_back(std::move(value));
    }
    std::sort(copy.values.begin(), copy.values.end(),
              [](const RegistryValueCopy& a, const RegistryValueCopy& b) { return lessIgnoringCase(a.name, b.name); });
    keys->push_back(std::move(copy));

    for (const std::string& name : subkeyNames(key, expected)) {
        HKEY sub = nullptr;
        if (RegOpenKeyExA(key, name.c_str(), 0, probe ? KEY_ALL_ACCESS : KEY_READ, &sub) != ERROR_SUCCESS) continue;
        readKey(sub, path + "\\" + name, keys, probe, {});
        RegCloseKey(sub);
    }
}

}  // namespace

LONG readRegistryTree(HKEY root, const std::string& path, std::vector<RegistryKeyCopy>* keys, bool probeVolatility,
                      const std::vector<std::string>& expectedSubkeys) {
    HKEY key = nullptr;
    LONG r = RegOpenKeyExA(root, path.c_str(), 0, probeVolatility ? KEY_ALL_ACCESS : KEY_READ, &key);
    if (r != ERROR_SUCCESS) return r;
    readKey(key, path, keys, probeVolatility, expectedSubkeys);
    RegCloseKey(key);
    return ERROR_SUCCESS;
}

LONG deleteRegistryTree(HKEY root, const std::string& path) {
    HKEY key = nullptr;
    LONG r = RegOpenKeyExA(root, path.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (r == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (r != ERROR_SUCCESS) return r;
    for (const std::string& name : subkeyNames(key, {})) deleteRegistryTree(key, name);
    RegCloseKey(key);
    r = RegDeleteKeyA(root, path.c_str());
    return r == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : r;
}

std::string registryTypeName(DWORD type) {
    const char* name = registryTypeWord(type);
    return name != nullptr ? name : "type " + std::to_string(type);
}

std::string hexBytes(const std::vector<BYTE>& bytes, const char* separator) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += separator;
        std::snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}
