// vlstrutl.dll as it ships. Wine has no legacy ROM area, no firmware tables and no PCI functions, so the
// failure paths run against Wine itself, and the success paths against stand-ins for the firmware provider,
// SetupAPI and the event log put into the library's own import slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/host_win.h"
#include "platform/vlstrutl.h"
#include "vlstrutl_messages.h"

#include <setupapi.h>

namespace {

const DWORD kFirm = 0x4649524Du;
const BYTE kUntouched = 0xA5;

HMODULE library() { return GetModuleHandleA("vlstrutl.dll"); }

BYTE romByte(DWORD address) { return static_cast<BYTE>((address >> 8) ^ address ^ 0x3C); }

// Puts a stand-in into one import slot of vlstrutl.dll for the life of the object.
struct ImportSwap {
    const char* dll;
    const char* function;
    void* original = nullptr;
    DWORD result;
    ImportSwap(const char* dll, const char* function, void* replacement)
        : dll(dll), function(function), result(hostPatchImport(library(), dll, function, replacement, &original)) {}
    ~ImportSwap() {
        if (result == 0) hostPatchImport(library(), dll, function, original, nullptr);
    }
};

bool untouched(const std::vector<BYTE>& buffer) {
    for (BYTE b : buffer)
        if (b != kUntouched) return false;
    return true;
}

TEST(VlstrutlReadPhysMem, RefusesEverythingOutsideTheRomAreaWithoutWriting) {
    const struct {
        DWORD address, length;
    } rows[] = {{0, 16},       {0xBFFFF, 2},     {0xBFFF0, 0x10}, {0xFFFF0, 0x11},
                {0x100000, 1}, {0xFFFFFFFFu, 2}, {0xC0000, 0},    {0xC0000, 0x40001}};
    for (const auto& row : rows) {
        std::vector<BYTE> buffer(row.length + 16, kUntouched);
        EXPECT_NE(ReadPhysMem(row.address, row.length, buffer.data()), 0u)
            << std::hex << row.address << " " << row.length;
        EXPECT_TRUE(untouched(buffer)) << std::hex << row.address;
    }
    EXPECT_NE(ReadPhysMem(0xC0000, 16, nullptr), 0u);
}

TEST(VlstrutlReadPhysMem, FailsWhereWineOffersNoFirmwareTable) {
    for (DWORD address : {0xC0000u, 0xC8000u, 0xE0000u, 0xF0000u}) {
        std::vector<BYTE> buffer(0x10000, kUntouched);
        EXPECT_NE(ReadPhysMem(address, DWORD(buffer.size()), buffer.data()), 0u) << std::hex << address;
        EXPECT_TRUE(untouched(buffer)) << std::hex << address;
    }
}

// The firmware provider as a machine with legacy BIOS tables would answer; tableSize shrinks the E0000 table.
struct FakeFirmware {
    static UINT tableSize;
    static unsigned calls;
    static UINT WINAPI get(DWORD provider, DWORD id, PVOID buffer, DWORD size) {
        calls++;
        UINT length = id == 0xE0000u ? tableSize : 0x20000u;
        if (provider != kFirm || (id != 0xC0000u && id != 0xE0000u) || length == 0) {
            SetLastError(ERROR_NOT_FOUND);
            return 0;
        }
        if (!buffer || size < length) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return length;
        }
        for (UINT i = 0; i < length; i++) static_cast<BYTE*>(buffer)[i] = romByte(id + i);
        return length;
    }
};
UINT FakeFirmware::tableSize = 0x20000u;
unsigned FakeFirmware::calls = 0;

TEST(VlstrutlReadPhysMem, CopiesFromTheFirmwareTablesAcrossTheirBoundary) {
    ImportSwap swap("KERNEL32.dll", "GetSystemFirmwareTable", reinterpret_cast<void*>(FakeFirmware::get));
    ASSERT_EQ(swap.result, 0u);
    FakeFirmware::tableSize = 0x20000u;
    const struct {
        DWORD address, length;
    } rows[] = {{0xC0000, 0x10000}, {0xD8000, 0x10000}, {0xDFFFF, 2}, {0xF0000, 0x10000}, {0xFFFFF, 1}};
    for (const auto& row : rows) {
        std::vector<BYTE> buffer(row.length + 16, kUntouched);
        ASSERT_EQ(ReadPhysMem(row.address, row.length, buffer.data()), 0u) << std::hex << row.address;
        bool same = true;
        for (DWORD i = 0; i < row.length; i++) same = same && buffer[i] == romByte(row.address + i);
        EXPECT_TRUE(same) << std::hex << row.address;
        EXPECT_TRUE(untouched(std::vector<BYTE>(buffer.begin() + row.length, buffer.end())))
            << "wrote past the caller's length at " << std::hex << row.address;
    }
}

TEST(VlstrutlReadPhysMem, AShortOrMissingTableFailsTheWholeRead) {
    ImportSwap swap("KERNEL32.dll", "GetSystemFirmwareTable", reinterpret_cast<void*>(FakeFirmware::get));
    ASSERT_EQ(swap.result, 0u);
    const struct {
        UINT tableSize;
        DWORD address, length;
        bool succeeds;
    } rows[] = {
        {0x10000, 0xE0000, 0x10000, true},  {0x10000, 0xE8000, 0x10000, false}, {0x10000, 0xD8000, 0x10000, true},
        {0x10000, 0xD8000, 0x18001, false}, {0, 0xDF000, 0x2000, false},        {0, 0xC0000, 0x10000, true},
    };
    for (const auto& row : rows) {
        FakeFirmware::tableSize = row.tableSize;
        std::vector<BYTE> buffer(row.length, kUntouched);
        DWORD result = ReadPhysMem(row.address, row.length, buffer.data());
        EXPECT_EQ(result == 0, row.succeeds) << std::hex << row.address << " table " << row.tableSize;
        if (!row.succeeds) {
            EXPECT_TRUE(untouched(buffer)) << std::hex << row.address;
        }
    }
    FakeFirmware::tableSize = 0x20000u;
}

// SetupAPI over a few present PCI functions, one of them without a slot number.
struct FakeDevice {
    DWORD bus, address;
    bool hasSlot;
    DWORD slot;
};
const FakeDevice kDevices[] = {{0, (31u << 16) | 1, true, 5}, {2, 3u << 16, false, 0}, {3, (1u << 16) | 2, true, 9}};
struct FakeSetup {
    static int liveLists;
    static std::string enumerator;
    static DWORD flags;
    static HDEVINFO WINAPI classDevs(const GUID*, PCSTR enumeratorName, HWND, DWORD flagsGiven) {
        enumerator = enumeratorName ? enumeratorName : "";
        flags = flagsGiven;
        liveLists++;
        return reinterpret_cast<HDEVINFO>(0x5E7);
    }
    static BOOL WINAPI enumInfo(HDEVINFO, DWORD index, PSP_DEVINFO_DATA data) {
        if (index >= sizeof kDevices / sizeof kDevices[0] || data->cbSize != sizeof *data) {
            SetLastError(ERROR_NO_MORE_ITEMS);
            return FALSE;
        }
        data->DevInst = index;
        return TRUE;
    }
    static BOOL WINAPI property(HDEVINFO, PSP_DEVINFO_DATA data, DWORD which, PDWORD type, PBYTE buffer, DWORD size,
                                PDWORD required) {
        const FakeDevice& device = kDevices[data->DevInst];
        DWORD value;
        if (which == SPDRP_BUSNUMBER)
            value = device.bus;
        else if (which == SPDRP_ADDRESS)
            value = device.address;
        else if (which == SPDRP_UI_NUMBER && device.hasSlot)
            value = device.slot;
        else {
            SetLastError(ERROR_INVALID_DATA);
            return FALSE;
        }
        if (type) *type = REG_DWORD;
        if (required) *required = sizeof value;
        if (size < sizeof value) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::memcpy(buffer, &value, sizeof value);
        return TRUE;
    }
    static BOOL WINAPI destroy(HDEVINFO) {
        liveLists--;
        return TRUE;
    }
};
int FakeSetup::liveLists = 0;
std::string FakeSetup::enumerator;
DWORD FakeSetup::flags = 0;

TEST(VlstrutlPciSlot, WineKnowsNoSlotAndTheFieldStaysUntouched) {
    for (BYTE device : {BYTE(0), BYTE(1), BYTE(31)}) {
        DWORD slot = 0xFFFFFFFFu;
        getPciIdeSlot(0, device, 1, &slot);
        EXPECT_EQ(slot, 0xFFFFFFFFu);
    }
}

TEST(VlstrutlPciSlot, FindsTheSlotOfAPresentPciFunction) {
    ImportSwap swaps[] = {
        {"SETUPAPI.dll", "SetupDiGetClassDevsA", reinterpret_cast<void*>(FakeSetup::classDevs)},
        {"SETUPAPI.dll", "SetupDiEnumDeviceInfo", reinterpret_cast<void*>(FakeSetup::enumInfo)},
        {"SETUPAPI.dll", "SetupDiGetDeviceRegistryPropertyA", reinterpret_cast<void*>(FakeSetup::property)},
        {"SETUPAPI.dll", "SetupDiDestroyDeviceInfoList", reinterpret_cast<void*>(FakeSetup::destroy)},
    };
    for (const auto& swap : swaps) ASSERT_EQ(swap.result, 0u) << swap.function;
    const struct {
        BYTE bus, device, function;
        DWORD expected;
    } rows[] = {
        {0, 31, 1, 5},
        {3, 1, 2, 9},
        // No UI number, another function, another bus: nothing is known.
        {2, 3, 0, 0xFFFFFFFFu},
        {0, 31, 2, 0xFFFFFFFFu},
        {1, 31, 1, 0xFFFFFFFFu},
    };
    for (const auto& row : rows) {
        DWORD slot = 0xFFFFFFFFu;
        getPciIdeSlot(row.bus, row.device, row.function, &slot);
        EXPECT_EQ(slot, row.expected) << int(row.bus) << ":" << int(row.device) << "." << int(row.function);
        EXPECT_EQ(FakeSetup::liveLists, 0) << "device list not destroyed";
        EXPECT_EQ(FakeSetup::enumerator, "PCI");
        EXPECT_TRUE(FakeSetup::flags & DIGCF_PRESENT);
    }
}

// The event log as the library sees it.
struct FakeEventLog {
    static std::string source;
    static WORD type;
    static DWORD id;
    static std::vector<std::string> strings;
    static int open;
    static HANDLE WINAPI registerSource(LPCSTR server, LPCSTR name) {
        source = name;
        open++;
        return reinterpret_cast<HANDLE>(0x4E7);
    }
    static BOOL WINAPI report(HANDLE, WORD eventType, WORD, DWORD eventId, PSID, WORD count, DWORD, LPCSTR* texts,
                              LPVOID) {
        type = eventType;
        id = eventId;
        strings.assign(texts, texts + count);
        return TRUE;
    }
    static BOOL WINAPI deregister(HANDLE) {
        open--;
        return TRUE;
    }
};
std::string FakeEventLog::source;
WORD FakeEventLog::type = 0;
DWORD FakeEventLog::id = 0;
std::vector<std::string> FakeEventLog::strings;
int FakeEventLog::open = 0;

TEST(VlstrutlReportError, WritesAWarningEventWithTheNumbersNameUnderTheSubServicesSource) {
    ImportSwap swaps[] = {
        {"ADVAPI32.dll", "RegisterEventSourceA", reinterpret_cast<void*>(FakeEventLog::registerSource)},
        {"ADVAPI32.dll", "ReportEventA", reinterpret_cast<void*>(FakeEventLog::report)},
        {"ADVAPI32.dll", "DeregisterEventSource", reinterpret_cast<void*>(FakeEventLog::deregister)},
    };
    for (const auto& swap : swaps) ASSERT_EQ(swap.result, 0u) << swap.function;
    const struct {
        DWORD code;
        const char* text;
        DWORD number;
        std::vector<std::string> strings;
    } rows[] = {
        {0x84350E03u, "VLMIDE", 2, {"VLMIDE", "2", "ERROR_FILE_NOT_FOUND"}},
        {0x84350E0Fu, nullptr, 258, {"-", "258", "WAIT_TIMEOUT"}},
        {0x84350E0Du,
         "VelmarTelvaneIDEDataSetMutex",
         0xFFFFFFFFu,
         {"VelmarTelvaneIDEDataSetMutex", "4294967295", "WAIT_FAILED"}},
        {0x84350E05u, "Timeout", 1, {"Timeout", "1", "REG_SZ"}},
        // A number without a name, and a command code, which is no Windows number.
        {0x84350E02u, "SYSTEM\\VelmarStorage\\Ide", 4242, {"SYSTEM\\VelmarStorage\\Ide", "4242", "-"}},
        {0x84350E10u, nullptr, 2, {"-", "2", "-"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(VlmMgmtReportError(row.code, row.text, row.number), 0u);
        EXPECT_EQ(FakeEventLog::source, "vlmide");
        EXPECT_EQ(FakeEventLog::id, row.code);
        EXPECT_EQ(FakeEventLog::strings, row.strings) << std::hex << row.code;
        EXPECT_EQ(FakeEventLog::open, 0);
    }
}

// The Event Viewer shows an event's level from its type and its text from the message table, whose severity is
// in the top bits of the message id: the two agree for every code the sub-service reports.
TEST(VlstrutlReportError, TheEventTypeAgreesWithTheMessageTablesSeverity) {
    ImportSwap swaps[] = {
        {"ADVAPI32.dll", "RegisterEventSourceA", reinterpret_cast<void*>(FakeEventLog::registerSource)},
        {"ADVAPI32.dll", "ReportEventA", reinterpret_cast<void*>(FakeEventLog::report)},
        {"ADVAPI32.dll", "DeregisterEventSource", reinterpret_cast<void*>(FakeEventLog::deregister)},
    };
    for (const auto& swap : swaps) ASSERT_EQ(swap.result, 0u) << swap.function;
    const DWORD messages[] = {
        VLMIDE_MSG_SYSTEM_KEY_NOT_OPENED, VLMIDE_MSG_KEY_NOT_CREATED,    VLMIDE_MSG_KEY_NOT_OPENED,
        VLMIDE_MSG_TIMEOUT_NOT_READ,      VLMIDE_MSG_TIMEOUT_WRONG_TYPE, VLMIDE_MSG_EVENT_NOT_CREATED,
        VLMIDE_MSG_COMMAND_NOT_SIGNALLED, VLMIDE_MSG_MUTEX_NOT_CREATED,  VLMIDE_MSG_THREAD_NOT_CREATED,
        VLMIDE_MSG_EXIT_FAILED,           VLMIDE_MSG_MUTEX_NOT_OBTAINED, VLMIDE_MSG_WAIT_UNEXPECTED,
        VLMIDE_MSG_NO_ACKNOWLEDGE,        VLMIDE_MSG_UNKNOWN_COMMAND};
    // The message compiler's severities: 0 success, 1 informational, 2 warning, 3 error.
    const WORD typeOfSeverity[] = {EVENTLOG_SUCCESS, EVENTLOG_INFORMATION_TYPE, EVENTLOG_WARNING_TYPE,
                                   EVENTLOG_ERROR_TYPE};
    for (DWORD message : messages) {
        FakeEventLog::type = 0xFFFF;
        EXPECT_EQ(VlmMgmtReportError(message, nullptr, 0), 0u);
        EXPECT_EQ(FakeEventLog::type, typeOfSeverity[message >> 30]) << std::hex << message;
        EXPECT_EQ(FakeEventLog::type, WORD(EVENTLOG_WARNING_TYPE)) << std::hex << message;
    }
}

TEST(VlstrutlReportError, ReachesWinesEventLog) {
    // Wine accepts reports without keeping them; the call must still go through.
    EXPECT_EQ(VlmMgmtReportError(0x84350E01u, nullptr, 2), 0u);
}

}  // namespace
