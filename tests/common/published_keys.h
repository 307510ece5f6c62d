// The keys the writers publish, and the check that each is volatile: a child created as stored must be refused,
// so that a restart of the host never finds the last run's data set. Shared by the native and the Wine tests.
#pragma once

#include <gtest/gtest.h>

#include "vlwin32.h"

inline constexpr const char* kPublishedKeys[] = {
    "SYSTEM\\VelmarStorage\\Ide",
    "SYSTEM\\VelmarStorage\\Ide\\AtaDisk",
    "SYSTEM\\VelmarStorage\\Ide\\Controller",
    "SYSTEM\\VelmarStorage\\Ide\\Device",
    "SYSTEM\\VelmarStorage\\Ide\\AtapiDevice",
    "SYSTEM\\VelmarStorage\\Ide\\LogicalDrive",
};

inline void expectPublishedKeysVolatile() {
    for (const char* path : kPublishedKeys) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, path, &key), ERROR_SUCCESS) << path;
        HKEY child = nullptr;
        DWORD disposition = 0;
        EXPECT_EQ(RegCreateKeyExA(key, "Persistent", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                  &child, &disposition),
                  ERROR_CHILD_MUST_BE_VOLATILE)
            << path;
        RegCloseKey(key);
    }
}
