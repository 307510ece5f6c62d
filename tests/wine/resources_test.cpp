// What Windows reads from the shipped files without running them: the Event Log's text for every event code in
// vlstrutl.dll's message table (through FormatMessageA, as the Event Viewer reads it), and the version resource
// of every DLL and program, the same version as the published SoftwareRevisions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset/publish.h"
#include "platform/event_codes.h"
#include "platform/service_event_codes.h"
#include "vlstrutl_messages.h"
#include "vlwin32.h"

#include <winver.h>

// The message table's IDs are the event codes themselves: severity, facility 0x435 and code.
static_assert(VLMIDE_MSG_SYSTEM_KEY_NOT_OPENED == kEventSystemKeyNotOpened);
static_assert(VLMIDE_MSG_KEY_NOT_CREATED == kEventKeyNotCreated);
static_assert(VLMIDE_MSG_KEY_NOT_OPENED == kEventKeyNotOpened);
static_assert(VLMIDE_MSG_TIMEOUT_NOT_READ == kEventTimeoutNotRead);
static_assert(VLMIDE_MSG_TIMEOUT_WRONG_TYPE == kEventTimeoutWrongType);
static_assert(VLMIDE_MSG_EVENT_NOT_CREATED == kEventEventNotCreated);
static_assert(VLMIDE_MSG_COMMAND_NOT_SIGNALLED == kEventCommandNotSignalled);
static_assert(VLMIDE_MSG_MUTEX_NOT_CREATED == kEventMutexNotCreated);
static_assert(VLMIDE_MSG_THREAD_NOT_CREATED == kEventThreadNotCreated);
static_assert(VLMIDE_MSG_EXIT_FAILED == kEventExitFailed);
static_assert(VLMIDE_MSG_MUTEX_NOT_OBTAINED == kEventMutexNotObtained);
static_assert(VLMIDE_MSG_WAIT_UNEXPECTED == kEventWaitUnexpected);
static_assert(VLMIDE_MSG_NO_ACKNOWLEDGE == kEventNoAcknowledge);
static_assert(VLMIDE_MSG_UNKNOWN_COMMAND == kEventUnknownCommand);
static_assert(VLMIDE_MSG_SERVICE_DLL_NOT_LOADED == kServiceEventDllNotLoaded);
static_assert(VLMIDE_MSG_SERVICE_NO_ENTRY_POINT == kServiceEventNoEntryPoint);
static_assert(VLMIDE_MSG_SERVICE_CONFIG_NOT_OPENED == kServiceEventConfigNotOpened);
static_assert(VLMIDE_MSG_SERVICE_START_FAILED == kServiceEventStartFailed);
static_assert(VLMIDE_MSG_SERVICE_OTHER_PUBLISHER == kServiceEventOtherPublisher);
static_assert(VLMIDE_MSG_SERVICE_COMMAND_FAILED == kServiceEventCommandFailed);
static_assert(VLMIDE_MSG_SERVICE_STOP_FAILED == kServiceEventStopFailed);

namespace {

const char kCopyright[] = "Copyright (C) 2026 Velmar Storage. All rights reserved.";

// The message as the Event Viewer shows it: FormatMessage over the library's table with the event's three strings.
bool formatEvent(HMODULE table, DWORD code, const char* text, const char* number, const char* name, std::string* out,
                 DWORD* error) {
    DWORD_PTR inserts[3] = {reinterpret_cast<DWORD_PTR>(text), reinterpret_cast<DWORD_PTR>(number),
                            reinterpret_cast<DWORD_PTR>(name)};
    char buffer[1024];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, table, code,
                                  MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buffer, sizeof buffer,
                                  reinterpret_cast<va_list*>(inserts));
    *error = length == 0 ? GetLastError() : 0;
    out->assign(buffer, length);
    return length != 0;
}

TEST(EventMessages, EveryEventCodeHasItsTextWithItsInsertions) {
    HMODULE table = LoadLibraryExA("vlstrutl.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(table, nullptr) << GetLastError();
    const struct {
        DWORD code;
        const char* text;
        const char* number;
        const char* name;
        const char* message;
    } rows[] = {
        {kEventSystemKeyNotOpened, "-", "5", "ERROR_ACCESS_DENIED",
         "The IDE sub-service could not open HKLM\\SYSTEM. Key: -. Registry error: 5 (ERROR_ACCESS_DENIED)."},
        {kEventKeyNotCreated, "SYSTEM\\VelmarStorage\\Ide\\AtaDisk", "1021", "ERROR_CHILD_MUST_BE_VOLATILE",
         "The IDE sub-service could not create a key of its data set. Key: SYSTEM\\VelmarStorage\\Ide\\AtaDisk. "
         "Registry error: 1021 (ERROR_CHILD_MUST_BE_VOLATILE)."},
        {kEventKeyNotOpened, "VLMIDE", "2", "ERROR_FILE_NOT_FOUND",
         "The IDE sub-service could not open a key. Key: VLMIDE. Registry error: 2 (ERROR_FILE_NOT_FOUND)."},
        {kEventTimeoutNotRead, "Timeout", "4242", "-",
         "The IDE sub-service could not read its poll interval. Value: Timeout. Registry error: 4242 (-)."},
        {kEventTimeoutWrongType, "Timeout", "1", "REG_SZ",
         "The IDE sub-service's poll interval is not a REG_DWORD. Value: Timeout. Registry type found: 1 (REG_SZ)."},
        {kEventEventNotCreated, "VelmarTelvaneIDECollectSem", "5", "ERROR_ACCESS_DENIED",
         "The IDE sub-service could not create an event. Event: VelmarTelvaneIDECollectSem. Error: 5 "
         "(ERROR_ACCESS_DENIED)."},
        {kEventCommandNotSignalled, "-", "6", "ERROR_INVALID_HANDLE",
         "The IDE sub-service could not signal a command to its worker. Detail: -. Error: 6 (ERROR_INVALID_HANDLE)."},
        {kEventMutexNotCreated, "VelmarTelvaneIDEDataSetMutex", "5", "ERROR_ACCESS_DENIED",
         "The IDE sub-service could not create the data-set mutex. Mutex: VelmarTelvaneIDEDataSetMutex. Error: 5 "
         "(ERROR_ACCESS_DENIED)."},
        {kEventThreadNotCreated, "-", "8", "ERROR_NOT_ENOUGH_MEMORY",
         "The IDE sub-service could not create its worker thread. Detail: -. Error: 8 (ERROR_NOT_ENOUGH_MEMORY)."},
        {kEventExitFailed, "-", "258", "WAIT_TIMEOUT",
         "The IDE sub-service's worker did not take the stop command and was ended. Detail: -. Handshake result: "
         "258 (WAIT_TIMEOUT)."},
        {kEventMutexNotObtained, "VelmarTelvaneIDEDataSetMutex", "258", "WAIT_TIMEOUT",
         "The IDE sub-service did not obtain the data-set mutex; the poll was skipped. Mutex: "
         "VelmarTelvaneIDEDataSetMutex. Wait result: 258 (WAIT_TIMEOUT)."},
        {kEventWaitUnexpected, "-", "4294967295", "WAIT_FAILED",
         "The IDE sub-service's worker was woken by an unexpected wait result. Detail: -. Wait result: 4294967295 "
         "(WAIT_FAILED)."},
        {kEventNoAcknowledge, "-", "258", "WAIT_TIMEOUT",
         "The IDE sub-service's worker did not acknowledge a command in time. Detail: -. Wait result: 258 "
         "(WAIT_TIMEOUT)."},
        {kEventUnknownCommand, "-", "9", "-",
         "The IDE sub-service's worker was handed an unknown command. Detail: -. Command: 9."},
        // vlmide-service.exe's own events, as the service fills them in.
        {kServiceEventDllNotLoaded, "C:\\Program Files\\Velmar\\vlmide.dll", "126", "ERROR_MOD_NOT_FOUND",
         "The IDE service could not load the sub-service; the service stops. File: C:\\Program "
         "Files\\Velmar\\vlmide.dll. Error: 126 (ERROR_MOD_NOT_FOUND)."},
        {kServiceEventNoEntryPoint, "C:\\Program Files\\Velmar\\vlmide.dll", "127", "-",
         "The IDE service found no SubServiceControl in the sub-service; the service stops. File: C:\\Program "
         "Files\\Velmar\\vlmide.dll. Error: 127 (-)."},
        {kServiceEventConfigNotOpened, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\vlmide\\Parameters", "2",
         "ERROR_FILE_NOT_FOUND",
         "The IDE service could not open its configuration key; the service stops. Key: "
         "HKLM\\SYSTEM\\CurrentControlSet\\Services\\vlmide\\Parameters. Registry error: 2 (ERROR_FILE_NOT_FOUND)."},
        {kServiceEventStartFailed, "1 (start)", "0x84350E05", "\"Timeout\" is not a REG_DWORD",
         "The IDE service could not start the sub-service; the service stops. Code: 1 (start). Result: 0x84350E05 "
         "(\"Timeout\" is not a REG_DWORD)."},
        {kServiceEventOtherPublisher, "Global\\VelmarTelvaneIDEDataSetMutex", "0", "ERROR_SUCCESS",
         "The IDE service did not start: another process already publishes the IDE data set (the agent, or another "
         "host of the sub-service), and a second one would write into the same keys. Object found: "
         "Global\\VelmarTelvaneIDEDataSetMutex. Open result: 0 (ERROR_SUCCESS)."},
        {kServiceEventCommandFailed, "2 (start polling)", "258",
         "WAIT_TIMEOUT: the worker did not acknowledge within 5000 ms",
         "The IDE service's command to the sub-service did not succeed; the service goes on. Code: 2 (start "
         "polling). Result: 258 (WAIT_TIMEOUT: the worker did not acknowledge within 5000 ms)."},
        {kServiceEventStopFailed, "4 (stop)", "258", "WAIT_TIMEOUT: the worker did not acknowledge within 5000 ms",
         "The IDE service's stop of the sub-service did not succeed; the worker was ended. Code: 4 (stop). Result: "
         "258 (WAIT_TIMEOUT: the worker did not acknowledge within 5000 ms)."},
    };
    for (const auto& row : rows) {
        std::string message;
        DWORD error = 0;
        ASSERT_TRUE(formatEvent(table, row.code, row.text, row.number, row.name, &message, &error))
            << std::hex << row.code << ": " << error;
        EXPECT_EQ(std::string(row.message) + "\r\n", message) << std::hex << row.code;
    }
    // Codes the sub-service never reports have no text, and the table answers as Windows does for them.
    for (DWORD code : {0x84350E07u, 0x84350E0Au, 0x84350E11u, 0x00000E03u, 0xC4350F08u, 0x84350F01u}) {
        std::string message;
        DWORD error = 0;
        EXPECT_FALSE(formatEvent(table, code, "-", "0", "-", &message, &error)) << std::hex << code << ": " << message;
        EXPECT_EQ(DWORD(ERROR_MR_MID_NOT_FOUND), error) << std::hex << code;
    }
    FreeLibrary(table);
}

TEST(VersionResources, EveryShippedFileCarriesTheProductsVersion) {
    const std::string version = std::to_string(kSoftwareRevisions.major) + "." +
                                std::to_string(kSoftwareRevisions.minor) + "." +
                                std::to_string(kSoftwareRevisions.release);
    for (const char* file :
         {"vlmide.dll", "vlstrutl.dll", "VLMMDISK.dll", "vlmide-sim.exe", "vlmide-dump.exe", "vlmide-service.exe"}) {
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeA(file, &ignored);
        ASSERT_NE(size, 0u) << file << ": " << GetLastError();
        std::vector<char> info(size);
        ASSERT_TRUE(GetFileVersionInfoA(file, 0, size, info.data())) << file;
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT length = 0;
        ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length)) << file;
        ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO)) << file;
        EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu) << file;
        for (DWORD ms : {fixed->dwFileVersionMS, fixed->dwProductVersionMS}) {
            EXPECT_EQ(HIWORD(ms), kSoftwareRevisions.major) << file;
            EXPECT_EQ(LOWORD(ms), kSoftwareRevisions.minor) << file;
        }
        EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), kSoftwareRevisions.release) << file;
        std::string dll = std::string(file).substr(std::string(file).size() - 4) == ".dll" ? "dll" : "exe";
        EXPECT_EQ(fixed->dwFileType, dll == "dll" ? DWORD(VFT_DLL) : DWORD(VFT_APP)) << file;
        const struct {
            const char* name;
            std::string expected;
        } strings[] = {{"ProductVersion", version},
                       {"FileVersion", version},
                       {"OriginalFilename", file},
                       {"LegalCopyright", kCopyright}};
        for (const auto& s : strings) {
            char* text = nullptr;
            UINT textLength = 0;
            std::string query = std::string("\\StringFileInfo\\040904B0\\") + s.name;
            ASSERT_TRUE(VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void**>(&text), &textLength))
                << file << " " << s.name;
            EXPECT_EQ(s.expected, std::string(text)) << file << " " << s.name;
        }
    }
}

}  // namespace
