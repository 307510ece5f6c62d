// A SystemTest with the host's configuration key as the agent writes it (a minute between polls) and the host key
// open for the start; whatever a test started is stopped before the machine goes.
#pragma once

#include "entry/sub_service.h"
#include "system_fixture.h"

class HostConfigTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Agent\\Host\\VLMIDE", 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &config, &disposition),
                  ERROR_SUCCESS);
        DWORD timeout = 60000;
        ASSERT_EQ(RegSetValueExA(config, "Timeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&timeout), 4), ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Agent\\Host", 0, KEY_ALL_ACCESS, &hostKey),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        SubServiceControl(kControlStop, nullptr);
        RegCloseKey(config);
        RegCloseKey(hostKey);
        SystemTest::TearDown();
    }
    HKEY hostKey = nullptr;
    HKEY config = nullptr;
};
