// The names beside Windows numbers: each name's number is the platform's own (the SDK's under the windows build,
// which knows every one of them), and a number without a name stays a bare number.
#include <gtest/gtest.h>

#include "platform/windows_words.h"
#include "platform/event_codes.h"
#include "vlwin32.h"

namespace {

struct Named {
    uint32_t number;
    const char* name;
};

#define NAMED(constant) \
    Named { static_cast<uint32_t>(constant), #constant }

TEST(WindowsWords, ErrorNamesCarryThePlatformsNumbers) {
    const Named errors[] = {
        NAMED(ERROR_SUCCESS),
        NAMED(ERROR_FILE_NOT_FOUND),
        NAMED(ERROR_PATH_NOT_FOUND),
        NAMED(ERROR_ACCESS_DENIED),
        NAMED(ERROR_INVALID_HANDLE),
        NAMED(ERROR_NOT_ENOUGH_MEMORY),
        NAMED(ERROR_BAD_LENGTH),
        NAMED(ERROR_GEN_FAILURE),
        NAMED(ERROR_NOT_SUPPORTED),
        NAMED(ERROR_DEV_NOT_EXIST),
        NAMED(ERROR_INVALID_PARAMETER),
        NAMED(ERROR_INSUFFICIENT_BUFFER),
        NAMED(ERROR_INVALID_NAME),
        NAMED(ERROR_BAD_PATHNAME),
        NAMED(ERROR_ALREADY_EXISTS),
        NAMED(ERROR_MORE_DATA),
        NAMED(ERROR_NO_MORE_ITEMS),
        NAMED(ERROR_NOT_OWNER),
        NAMED(ERROR_BADKEY),
        NAMED(ERROR_KEY_DELETED),
        NAMED(ERROR_CHILD_MUST_BE_VOLATILE),
        NAMED(WAIT_TIMEOUT),
#if defined(_WIN32)
        NAMED(ERROR_INVALID_FUNCTION),
        NAMED(ERROR_INVALID_DATA),
        NAMED(ERROR_OUTOFMEMORY),
        NAMED(ERROR_NOT_READY),
        NAMED(ERROR_CRC),
        NAMED(ERROR_SEM_TIMEOUT),
        NAMED(ERROR_NOACCESS),
        NAMED(ERROR_BADDB),
        NAMED(ERROR_CANTOPEN),
        NAMED(ERROR_CANTREAD),
        NAMED(ERROR_CANTWRITE),
        NAMED(ERROR_REGISTRY_CORRUPT),
        NAMED(ERROR_IO_DEVICE),
        NAMED(ERROR_DEVICE_NOT_CONNECTED),
        NAMED(ERROR_NOT_FOUND),
        NAMED(ERROR_NO_SYSTEM_RESOURCES),
        NAMED(ERROR_TIMEOUT),
        NAMED(ERROR_INVALID_USER_BUFFER),
#endif
    };
    for (const Named& e : errors) {
        ASSERT_NE(nullptr, windowsErrorName(e.number)) << e.name;
        EXPECT_STREQ(e.name, windowsErrorName(e.number)) << e.number;
        EXPECT_EQ(std::to_string(e.number) + " " + e.name, windowsErrorText(e.number));
    }
    const Named waits[] = {NAMED(WAIT_OBJECT_0), NAMED(WAIT_ABANDONED_0), NAMED(WAIT_TIMEOUT), NAMED(WAIT_FAILED)};
    for (const Named& w : waits) {
        ASSERT_NE(nullptr, waitResultName(w.number)) << w.name;
        EXPECT_STREQ(w.name, waitResultName(w.number)) << w.number;
    }
}

TEST(WindowsWords, NumbersWithoutANameStayNumbers) {
    for (uint32_t n : {4u, 999u, 4242u, 0x84350E03u}) {
        EXPECT_EQ(nullptr, windowsErrorName(n)) << n;
        EXPECT_EQ(std::to_string(n), windowsErrorText(n));
    }
    // A wait result is not an error code: 2 is no wait's answer.
    EXPECT_EQ(nullptr, waitResultName(2));
    EXPECT_EQ("2", waitResultText(2));
}

TEST(WindowsWords, RegistryTypesCarryThePlatformsNumbers) {
    const Named types[] = {NAMED(REG_NONE),  NAMED(REG_SZ),       NAMED(REG_EXPAND_SZ), NAMED(REG_BINARY),
                           NAMED(REG_DWORD), NAMED(REG_MULTI_SZ), NAMED(REG_QWORD)};
    for (const Named& t : types) EXPECT_STREQ(t.name, registryTypeWord(t.number)) << t.number;
    EXPECT_EQ(nullptr, registryTypeWord(5));
    EXPECT_EQ(nullptr, registryTypeWord(12));
}

// An event's number is named as that event means it: 258 is a wait's time-out for the mutex, 2 a registry error
// for a key, 1 a registry type for "Timeout" and nothing for a command code.
TEST(WindowsWords, EventNumbersAreNamedAsTheirEventMeansThem) {
    const struct {
        uint32_t code, number;
        const char* name;
    } rows[] = {
        {kEventSystemKeyNotOpened, 5, "ERROR_ACCESS_DENIED"},
        {kEventKeyNotCreated, 1021, "ERROR_CHILD_MUST_BE_VOLATILE"},
        {kEventKeyNotOpened, 2, "ERROR_FILE_NOT_FOUND"},
        {kEventTimeoutNotRead, 234, "ERROR_MORE_DATA"},
        {kEventTimeoutWrongType, 1, "REG_SZ"},
        {kEventTimeoutWrongType, 2, "REG_EXPAND_SZ"},
        {kEventTimeoutWrongType, 5, nullptr},
        {kEventEventNotCreated, 6, "ERROR_INVALID_HANDLE"},
        {kEventCommandNotSignalled, 6, "ERROR_INVALID_HANDLE"},
        {kEventMutexNotCreated, 5, "ERROR_ACCESS_DENIED"},
        {kEventThreadNotCreated, 8, "ERROR_NOT_ENOUGH_MEMORY"},
        {kEventExitFailed, 258, "WAIT_TIMEOUT"},
        {kEventMutexNotObtained, 258, "WAIT_TIMEOUT"},
        {kEventMutexNotObtained, 0xFFFFFFFFu, "WAIT_FAILED"},
        // A wait result, not ERROR_FILE_NOT_FOUND.
        {kEventWaitUnexpected, 2, nullptr},
        {kEventWaitUnexpected, 0x80, "WAIT_ABANDONED_0"},
        {kEventNoAcknowledge, 258, "WAIT_TIMEOUT"},
        {kEventUnknownCommand, 2, nullptr},
        {kEventKeyNotOpened, 4242, nullptr},
    };
    for (const auto& row : rows) {
        const char* name = eventNumberName(row.code, row.number);
        if (row.name == nullptr)
            EXPECT_EQ(nullptr, name) << std::hex << row.code << " " << std::dec << row.number;
        else
            EXPECT_STREQ(row.name, name) << std::hex << row.code << " " << std::dec << row.number;
    }
}

}  // namespace
