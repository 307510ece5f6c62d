// The names beside Windows numbers: each name's number is the platform's own (the SDK's under the windows build,
// which knows every one of them), and a number without a name stays a bare number.
#include <gtest/gtest.h>

#include "dataset/windows_words.h"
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

}  // namespace
