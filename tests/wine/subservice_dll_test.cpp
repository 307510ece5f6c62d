// The shipped vlmide.dll under Wine, loaded by the test host as the agent loads it: its entry point by name, the
// codes that do nothing, and start-up's configuration failures with their results and events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "machine/subservice_loader.h"

namespace {

constexpr char kHostKey[] = "SOFTWARE\\VelmarStorage\\vlmide-dll-test";

class SubServiceDllTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string message;
        ASSERT_EQ(loadSubService("", &control, &message), 0u) << message;
    }
    void SetUp() override {
        ASSERT_NE(control, nullptr);
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        deleteHostKey();
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kHostKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                  nullptr, &hostKey, &disposition),
                  ERROR_SUCCESS);
        simClearEvents();
    }
    void TearDown() override {
        RegCloseKey(hostKey);
        deleteHostKey();
        simUninstallMachine();
    }
    static void deleteHostKey() {
        HKEY key = nullptr;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kHostKey, &key) == ERROR_SUCCESS) {
            RegDeleteKeyA(key, "VLMIDE");
            RegCloseKey(key);
        }
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kHostKey);
    }
    void setTimeout(DWORD type, const void* bytes, DWORD size) {
        HKEY config = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(hostKey, "VLMIDE", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &config,
                                  &disposition),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(config, "Timeout", 0, type, static_cast<const BYTE*>(bytes), size), ERROR_SUCCESS);
        RegCloseKey(config);
    }

    static SubServiceControlFn control;
    SimMachine machine;
    HKEY hostKey = nullptr;
};

SubServiceControlFn SubServiceDllTest::control = nullptr;

TEST_F(SubServiceDllTest, CodesThatDoNothingReturnZero) {
    void* poison = reinterpret_cast<void*>(static_cast<uintptr_t>(0x10));
    EXPECT_EQ(control(0, poison), 0u);
    for (unsigned code = 6; code <= 0xFFFF; ++code) ASSERT_EQ(control(static_cast<WORD>(code), poison), 0u) << code;
    for (WORD code : {2, 3, 5, 4}) EXPECT_EQ(control(code, nullptr), 0u) << code;
    EXPECT_TRUE(simEvents().empty());
}

struct Failure {
    const char* name;
    DWORD type;
    std::vector<BYTE> bytes;  // empty: no "VLMIDE" subkey at all
    DWORD result;
    uint32_t eventCode;
    const char* text;
    uint32_t number;
};

TEST_F(SubServiceDllTest, ConfigurationFailuresGiveTheirResultsAndEvents) {
    const Failure cases[] = {
        {"no VLMIDE subkey", 0, {}, 2, 0x84350E03, "VLMIDE", 2},
        {"Timeout as 4-byte REG_BINARY", REG_BINARY, {0x60, 0xEA, 0, 0}, 0x84350E05, 0x84350E05, "Timeout", 3},
        {"Timeout as 8 bytes", REG_QWORD, {0x60, 0xEA, 0, 0, 0, 0, 0, 0}, 234, 0x84350E04, "Timeout", 234},
    };
    for (const Failure& c : cases) {
        RegDeleteKeyA(hostKey, "VLMIDE");
        if (!c.bytes.empty()) setTimeout(c.type, c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
        simClearEvents();
        EXPECT_EQ(control(1, &hostKey), c.result) << c.name;
        std::vector<SimEvent> events = simEvents();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].code, c.eventCode) << c.name;
        EXPECT_TRUE(events[0].hasText) << c.name;
        EXPECT_EQ(events[0].text, c.text) << c.name;
        EXPECT_EQ(events[0].number, c.number) << c.name;
    }
}

TEST_F(SubServiceDllTest, StartOnTheEmptyMachinePublishesTheHeader) {
    DWORD timeoutMs = 30000;
    setTimeout(REG_DWORD, &timeoutMs, 4);
    EXPECT_EQ(control(1, &hostKey), 0u);
    HKEY ide = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\VelmarStorage\\Ide", &ide), ERROR_SUCCESS);
    BYTE bytes[16] = {};
    DWORD size = sizeof bytes, type = 0;
    ASSERT_EQ(RegQueryValueExA(ide, "MibStats", nullptr, &type, bytes, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + size), (std::vector<BYTE>{14, 1, 30, 0, 0, 0}));
    size = sizeof bytes;
    ASSERT_EQ(RegQueryValueExA(ide, "SoftwareRevisions", nullptr, &type, bytes, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(bytes, bytes + size), (std::vector<BYTE>{1, 11, 0}));
    RegCloseKey(ide);
    EXPECT_EQ(control(4, nullptr), 0u);
    EXPECT_TRUE(simEvents().empty());
}

TEST_F(SubServiceDllTest, ShortTimeoutGivesItsOwnBytesAndAStartWithoutAKeyIsRefused) {
    auto pollSeconds = [] {
        HKEY ide = nullptr;
        BYTE bytes[16] = {};
        DWORD size = sizeof bytes, type = 0;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\VelmarStorage\\Ide", &ide) != ERROR_SUCCESS) return -1;
        LONG read = RegQueryValueExA(ide, "MibStats", nullptr, &type, bytes, &size);
        RegCloseKey(ide);
        return read == ERROR_SUCCESS && size == 6 ? int(bytes[2]) : -1;
    };
    DWORD longInterval = 70000;
    setTimeout(REG_DWORD, &longInterval, 4);
    ASSERT_EQ(control(1, &hostKey), 0u);
    EXPECT_EQ(pollSeconds(), 70);
    // 1000 stored in two bytes: without clearing, the high bytes of 70000 would make it 66536 ms.
    const BYTE shortInterval[2] = {0xE8, 0x03};
    setTimeout(REG_DWORD, shortInterval, 2);
    ASSERT_EQ(control(1, &hostKey), 0u);
    EXPECT_EQ(pollSeconds(), 1);

    EXPECT_EQ(control(1, nullptr), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(pollSeconds(), 1);
    EXPECT_EQ(control(4, nullptr), 0u);
    EXPECT_TRUE(simEvents().empty());
}

}  // namespace
