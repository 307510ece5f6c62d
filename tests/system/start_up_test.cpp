// Start-up through the exported entry point: configuration failures, the empty machine, and the codes that do
// nothing.
#include <gtest/gtest.h>

#include <functional>

#include "entry/sub_service.h"
#include "system_fixture.h"

namespace {


class StartUpTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Agent\\Host", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                  KEY_ALL_ACCESS, nullptr, &hostKey, &disposition),
                  ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(hostKey);
        SystemTest::TearDown();
    }

public:
    void setTimeout(DWORD type, const void* bytes, DWORD size) {
        HKEY config = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(hostKey, "VLMIDE", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                  &config, &disposition),
                  ERROR_SUCCESS);
        if (bytes != nullptr) {
            ASSERT_EQ(RegSetValueExA(config, "Timeout", 0, type, static_cast<const BYTE*>(bytes), size), ERROR_SUCCESS);
        }
        RegCloseKey(config);
    }
    HKEY hostKey = nullptr;
};

struct ConfigCase {
    const char* name;
    std::function<void(StartUpTest*)> configure;
    DWORD result;
    std::vector<std::string> events;
};

TEST_F(StartUpTest, ConfigurationFailuresAreReportedAndTouchNothing) {
    static const DWORD k60s = 60000;
    static const BYTE kEight[8] = {0x60, 0xEA, 0, 0, 0, 0, 0, 0};
    const ConfigCase cases[] = {
        {"no VLMIDE subkey", [](StartUpTest*) {}, 2, {eventLine(0x84350E03, "VLMIDE", 2)}},
        {"no Timeout value",
         [](StartUpTest* t) { t->setTimeout(REG_DWORD, nullptr, 0); },
         2,
         {eventLine(0x84350E04, "Timeout", 2)}},
        {"Timeout as 4-byte REG_BINARY",
         [](StartUpTest* t) { t->setTimeout(REG_BINARY, &k60s, 4); },
         0x84350E05,
         {eventLine(0x84350E05, "Timeout", 3)}},
        {"Timeout as 8 bytes",
         [](StartUpTest* t) { t->setTimeout(REG_QWORD, kEight, 8); },
         234,
         {eventLine(0x84350E04, "Timeout", 234)}},
    };
    for (const ConfigCase& c : cases) {
        RegDeleteKeyA(hostKey, "VLMIDE");
        c.configure(this);
        takeEvents();
        EXPECT_EQ(SubServiceControl(1, &hostKey), c.result) << c.name;
        EXPECT_EQ(takeEvents(), c.events) << c.name;
        EXPECT_FALSE(keyExists(kIde)) << c.name << ": nothing is reset or published";
    }
}

TEST_F(StartUpTest, EmptyMachinePublishesTheHeaderOnceAndStartsNoWorker) {
    const std::pair<DWORD, BYTE> intervals[] = {{1000, 1}, {500, 0}, {60000, 60}, {0, 0}};
    for (auto [timeoutMs, seconds] : intervals) {
        setTimeout(REG_DWORD, &timeoutMs, 4);
        ASSERT_EQ(SubServiceControl(1, &hostKey), 0u) << timeoutMs;
        EXPECT_EQ(readValue(kIde, "MibStats"), (std::vector<BYTE>{14, 1, seconds, 0, 0, 0})) << timeoutMs;
        EXPECT_EQ(subServiceContext()->timeoutMs, timeoutMs);
    }
    EXPECT_EQ(readValue(kIde, "SoftwareRevisions"), (std::vector<BYTE>{1, 11, 0}));
    for (const char* sub : {"Device", "Controller", "AtaDisk", "AtapiDevice", "LogicalDrive"})
        EXPECT_TRUE(keyExists((std::string(kIde) + "\\" + sub).c_str())) << sub;
    EXPECT_EQ(subServiceContext()->workerThread, nullptr);
    // Inert: commands and stop answer 0 at once.
    for (WORD code : {2, 3, 5, 4}) EXPECT_EQ(SubServiceControl(code, nullptr), 0u) << code;
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(StartUpTest, ShortTimeoutValueGivesWhatItsBytesSay) {
    // A REG_DWORD stored with fewer than 4 bytes, after a start with a long interval: the earlier interval's high
    // bytes must not survive into the new one.
    struct ShortCase {
        DWORD before;
        std::vector<BYTE> bytes;
        DWORD timeoutMs;
        BYTE seconds;
    };
    const ShortCase cases[] = {
        {70000, {0xE8, 0x03}, 1000, 1},
        {0xFFFFFFFF, {0x05}, 5, 0},
    };
    for (const ShortCase& c : cases) {
        setTimeout(REG_DWORD, &c.before, 4);
        ASSERT_EQ(SubServiceControl(1, &hostKey), 0u);
        ASSERT_EQ(subServiceContext()->timeoutMs, c.before);
        setTimeout(REG_DWORD, c.bytes.data(), static_cast<DWORD>(c.bytes.size()));
        ASSERT_EQ(SubServiceControl(1, &hostKey), 0u) << c.timeoutMs;
        EXPECT_EQ(subServiceContext()->timeoutMs, c.timeoutMs);
        EXPECT_EQ(readValue(kIde, "MibStats"), (std::vector<BYTE>{14, 1, c.seconds, 0, 0, 0})) << c.timeoutMs;
    }
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(StartUpTest, StartWithoutAKeyIsRefusedAndChangesNothing) {
    DWORD timeoutMs = 3000;
    setTimeout(REG_DWORD, &timeoutMs, 4);
    ASSERT_EQ(SubServiceControl(1, &hostKey), 0u);
    HKEY ide = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kIde, &ide), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(ide, "MibStats"), ERROR_SUCCESS);
    RegCloseKey(ide);
    takeEvents();

    EXPECT_EQ(SubServiceControl(1, nullptr), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(readValue(kIde, "MibStats").empty()) << "nothing reset or published";
    EXPECT_EQ(subServiceContext()->timeoutMs, 3000u);
    EXPECT_EQ(DWORD(subServiceContext()->dataSet.header.pollIntervalSeconds), 3u);
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(StartUpTest, RevisionsBufferThatCannotBeAllocatedFailsTheStart) {
    DWORD timeoutMs = 2000;
    setTimeout(REG_DWORD, &timeoutMs, 4);
    // The revisions buffer is the last allocation of a start-up that monitors nothing.
    unsigned long before = vlw32AllocationCount();
    ASSERT_EQ(SubServiceControl(1, &hostKey), 0u);
    unsigned long made = vlw32AllocationCount() - before;
    ASSERT_GE(made, 1u);
    // The Ide key itself outlives start-ups: remove the first start's value to see what the second writes.
    HKEY ide = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kIde, &ide), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(ide, "SoftwareRevisions"), ERROR_SUCCESS);
    RegCloseKey(ide);
    vlw32FailAllocation(static_cast<unsigned>(made));
    EXPECT_EQ(SubServiceControl(1, &hostKey), 8u);
    EXPECT_EQ(readValue(kIde, "MibStats"), (std::vector<BYTE>{14, 1, 2, 0, 0, 0}));
    EXPECT_TRUE(readValue(kIde, "SoftwareRevisions").empty());
}

TEST_F(StartUpTest, CodesOtherThanOneToFiveNeverReadTheParameter) {
    // A parameter that would fault if read: every code but 1 must ignore it.
    void* poison = reinterpret_cast<void*>(static_cast<uintptr_t>(0x10));
    EXPECT_EQ(SubServiceControl(0, poison), 0u);
    for (unsigned code = 6; code <= 0xFFFF; ++code)
        ASSERT_EQ(SubServiceControl(static_cast<WORD>(code), poison), 0u) << code;
    EXPECT_TRUE(takeEvents().empty());
}

TEST(EntryBeforeStartTest, CommandsBeforeAnyStartReturnAtOnce) {
    // A freshly loaded library: no disk, no worker, nothing to hand over or wait for.
    SubServiceContext context{};
    EXPECT_EQ(stopSubService(&context), 0u);
    for (WORD code : {2, 3, 4, 5}) {
        DWORD start = GetTickCount();
        EXPECT_EQ(SubServiceControl(code, nullptr), 0u) << code;
        EXPECT_LT(GetTickCount() - start, 1000u) << code;
    }
}

}  // namespace
