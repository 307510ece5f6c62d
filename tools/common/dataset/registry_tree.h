// Reading and removing registry trees for the tools: every key under a root with its values, in the order the
// registry enumerates them, sorted by name so that both builds print the same.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vlwin32.h"

struct RegistryValueCopy {
    std::string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

struct RegistryKeyCopy {
    std::string path;  // relative to HKLM, e.g. "SYSTEM\VelmarStorage\Ide\AtaDisk"
    bool volatileKey = false;
    bool volatilityKnown = false;  // false when the tree was read without probing
    std::vector<RegistryValueCopy> values;
    uint64_t lastWrite = 0;  // the key's last write time, 100 ns ticks since 1601 (FILETIME); 0 not known
};

// Copies the key and all its subkeys (depth first, subkeys sorted by name); 0 or the registry error of the root.
// The root's subkeys named in expectedSubkeys are opened by name besides those the enumeration finds, so that
// one of them is not missed while a sibling is deleted or created; those not there are left out.
// Probing volatility creates and deletes a subkey in each key, which needs write access and is seen by other
// readers; a reader of a live machine reads with KEY_READ and leaves it out.
LONG readRegistryTree(HKEY root, const std::string& path, std::vector<RegistryKeyCopy>* keys,
                      bool probeVolatility = true, const std::vector<std::string>& expectedSubkeys = {});
// Deletes the key and everything below it, leaf first; a missing key is no failure.
LONG deleteRegistryTree(HKEY root, const std::string& path);

std::string registryTypeName(DWORD type);
std::string hexBytes(const std::vector<BYTE>& bytes, const char* separator);
