// Registry results that the system relies on, checked through the public Win32 calls only, so that the same
// cases run over the project's layer and, under Wine, over the real registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "vlwin32.h"

namespace {

// Deletes `name` under `parent` and everything beneath it, leaf first, as RegDeleteKeyA needs.
void deleteTree(HKEY parent, const std::string& name) {
    HKEY key;
    if (RegOpenKeyExA(parent, name.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
        return;
    }
    for (;;) {
        char child[256];
        DWORD length = sizeof child;
        if (RegEnumKeyExA(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        deleteTree(key, child);
    }
    RegCloseKey(key);
    RegDeleteKeyA(parent, name.c_str());
}

// Each test works in its own key, HKLM\SOFTWARE\VlmideTest\<test>, and leaves nothing behind.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = std::string("SOFTWARE\\VlmideTest\\") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        deleteTree(HKEY_LOCAL_MACHINE, path_);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &base_, nullptr));
    }
    void TearDown() override {
        RegCloseKey(base_);
        deleteTree(HKEY_LOCAL_MACHINE, path_);
        // Succeeds only once no test key is left under it.
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VlmideTest");
    }

    HKEY create(const char* subKey, DWORD options = REG_OPTION_NON_VOLATILE, LSTATUS* status = nullptr,
                DWORD* disposition = nullptr) {
        HKEY key = nullptr;
        LSTATUS s = RegCreateKeyExA(base_, subKey, 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &key, disposition);
        if (status != nullptr) {
            *status = s;
        } else {
            EXPECT_EQ(ERROR_SUCCESS, s) << subKey;
        }
        return s == ERROR_SUCCESS ? key : nullptr;
    }
    LSTATUS openStatus(const char* subKey) {
        HKEY key;
        LSTATUS s = RegOpenKeyExA(base_, subKey, 0, KEY_READ, &key);
        if (s == ERROR_SUCCESS) {
            RegCloseKey(key);
        }
        return s;
    }

    std::string path_;
    HKEY base_ = nullptr;
};

TEST_F(Registry, MissingKeysAndValuesAnswerFileNotFound) {
    HKEY key = create("Present");
    HKEY out;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(base_, "Absent", 0, KEY_READ, &out));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(base_, "Absent\\Deeper", 0, KEY_READ, &out));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(base_, "Present\\Absent", 0, KEY_READ, &out));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyA(base_, "Absent", &out));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteKeyA(base_, "Absent"));

    DWORD type = 0;
    DWORD size = 0;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Nothing", nullptr, &type, nullptr, &size));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(key, "Nothing"));

    DWORD one = 1;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Once", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "Once"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExA(key, "Once", nullptr, &type, nullptr, &size));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegDeleteValueA(key, "Once"));
    RegCloseKey(key);
}

// A key's last write time moves when a value of it changes or a subkey comes or goes, and only then: a value
// rewritten with the bytes it holds, a read or a change further down leave it. The readers of the data set date
// what they read by these times.
TEST_F(Registry, LastWriteTimeMovesOnlyWhenTheKeyChanges) {
    auto lastWrite = [](HKEY key) {
        FILETIME t{};
        EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, &t));
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // 100 ns ticks since 1601 from the C++ clock, which both builds take from the host's own.
    auto clockNow = [] {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count()) *
                   10u +
               116444736000000000ull;
    };
    auto pause = [] { Sleep(30); };
    constexpr uint64_t kSlack = 10000000ull;  // a second either way, for the clock's grain

    uint64_t before = clockNow();
    HKEY key = create("Dated", REG_OPTION_VOLATILE);
    ASSERT_NE(nullptr, key);
    BYTE bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "v", 0, REG_BINARY, bytes, sizeof bytes));
    uint64_t written = lastWrite(key);
    uint64_t after = clockNow();
    EXPECT_GE(written + kSlack, before);
    EXPECT_LE(written, after + kSlack);

    struct Step {
        const char* what;
        bool moves;
    };
    auto check = [&](const Step& step, uint64_t* last) {
        uint64_t now = lastWrite(key);
        if (step.moves)
            EXPECT_GT(now, *last) << step.what;
        else
            EXPECT_EQ(now, *last) << step.what;
        *last = now;
    };
    uint64_t last = written;
    pause();
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "v", 0, REG_BINARY, bytes, sizeof bytes));
    check({"the same bytes again", false}, &last);
    pause();
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "V", 0, REG_BINARY, bytes, sizeof bytes));
    check({"the same bytes under the name in another case", false}, &last);
    pause();
    DWORD type = 0;
    DWORD size = sizeof bytes;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "v", nullptr, &type, bytes, &size));
    check({"a read", false}, &last);
    pause();
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "v", 0, REG_DWORD, bytes, sizeof bytes));
    check({"the same bytes as another type", true}, &last);
    pause();
    bytes[0] = 9;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "v", 0, REG_DWORD, bytes, sizeof bytes));
    check({"other bytes", true}, &last);
    pause();
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "v", 0, REG_DWORD, bytes, 3));
    check({"fewer bytes", true}, &last);
    pause();
    HKEY child = create("Dated\\Child", REG_OPTION_VOLATILE);
    ASSERT_NE(nullptr, child);
    check({"a subkey created", true}, &last);
    pause();
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(child, "w", 0, REG_BINARY, bytes, sizeof bytes));
    check({"a value of the subkey", false}, &last);
    RegCloseKey(child);
    pause();
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, "Child"));
    check({"the subkey deleted", true}, &last);
    pause();
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueA(key, "v"));
    check({"the value deleted", true}, &last);
    RegCloseKey(key);
}

TEST_F(Registry, KeyWithSubkeysCannotBeDeleted) {
    RegCloseKey(create("Parent\\Child"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(base_, "Parent"));
    EXPECT_EQ(ERROR_SUCCESS, openStatus("Parent\\Child"));

    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(base_, "Parent\\Child"));
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(base_, "Parent"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, openStatus("Parent"));
}

struct ValueCase {
    const char* name;
    DWORD type;
    std::vector<BYTE> bytes;
};

// Every type carries its bytes unchanged; the string cases are stored with their terminators, as callers must.
const ValueCase kValueCases[] = {
    {"Binary", REG_BINARY, {0x00, 0xFF, 0x10, 0x00, 0x80, 0x7F}},
    {"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
    {"BigEndian", REG_DWORD_BIG_ENDIAN, {0x12, 0x34, 0x56, 0x78}},
    {"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
    {"None", REG_NONE, {0xAA, 0x00, 0x55}},
    {"String", REG_SZ, {'I', 'd', 'e', 0}},
    {"Expand", REG_EXPAND_SZ, {'%', 'X', '%', 0}},
    {"Multi", REG_MULTI_SZ, {'a', 0, 'b', 'c', 0, 0}},
    {"OddType", 0x4321u, {9, 8, 7}},
};

TEST_F(Registry, ValuesKeepTypeAndBytesAndReportTheSizeTheyNeed) {
    for (const ValueCase& c : kValueCases) {
        SCOPED_TRACE(c.name);
        const DWORD length = static_cast<DWORD>(c.bytes.size());
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(base_, c.name, 0, c.type, c.bytes.data(), length));

        DWORD type = 0;
        DWORD size = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(base_, c.name, nullptr, &type, nullptr, &size));
        EXPECT_EQ(c.type, type);
        EXPECT_EQ(length, size);

        // One byte short: the needed size comes back.
        std::vector<BYTE> small(length - 1, 0xEE);
        size = length - 1;
        EXPECT_EQ(ERROR_MORE_DATA, RegQueryValueExA(base_, c.name, nullptr, &type, small.data(), &size));
        EXPECT_EQ(length, size);

        // Exactly the data's size is enough, strings included: no terminator is added on the way out.
        std::vector<BYTE> exact(length, 0xEE);
        size = length;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(base_, c.name, nullptr, &type, exact.data(), &size));
        EXPECT_EQ(length, size);
        EXPECT_EQ(c.bytes, exact);

        // A larger buffer is filled only as far as the data goes.
        std::vector<BYTE> large(length + 4, 0xEE);
        size = length + 4;
        ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(base_, c.name, nullptr, &type, large.data(), &size));
        EXPECT_EQ(length, size);
        EXPECT_TRUE(std::equal(c.bytes.begin(), c.bytes.end(), large.begin()));
        EXPECT_TRUE(std::all_of(large.begin() + length, large.end(), [](BYTE b) { return b == 0xEE; }));
    }
}

TEST_F(Registry, EmptyValuesAndQueryArguments) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(base_, "Empty", 0, REG_BINARY, nullptr, 0));
    BYTE buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    DWORD size = sizeof buffer;
    DWORD type = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(base_, "Empty", nullptr, &type, buffer, &size));
    EXPECT_EQ(0u, size);
    EXPECT_EQ(REG_BINARY, type);
    EXPECT_EQ(0xEE, buffer[0]);

    // The unnamed value is reached by a null name and by an empty one alike.
    DWORD word = 0x11223344;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(base_, nullptr, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4));
    DWORD read = 0;
    size = sizeof read;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(base_, "", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size));
    EXPECT_EQ(word, read);

    // A buffer without its size is refused; asking only whether the value exists is not.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegQueryValueExA(base_, "", nullptr, &type, buffer, nullptr));
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(base_, "", nullptr, nullptr, nullptr, nullptr));

    // Overwriting replaces type and data.
    const BYTE text[] = "longer text";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(base_, "", 0, REG_SZ, text, sizeof text));
    size = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(base_, nullptr, nullptr, &type, nullptr, &size));
    EXPECT_EQ(REG_SZ, type);
    EXPECT_EQ(sizeof text, size);
}

TEST_F(Registry, HandlesOfADeletedKeyAnswerKeyDeleted) {
    HKEY first = create("Doomed");
    HKEY second;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(base_, "doomed", 0, KEY_ALL_ACCESS, &second));
    DWORD word = 5;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(first, "V", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4));

    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyA(base_, "Doomed"));
    for (HKEY h : {first, second}) {
        DWORD size = 4;
        HKEY out;
        char name[64];
        DWORD nameLength = sizeof name;
        DWORD count = 0;
        EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(h, "W", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4));
        EXPECT_EQ(ERROR_KEY_DELETED, RegQueryValueExA(h, "V", nullptr, nullptr, reinterpret_cast<BYTE*>(&word), &size));
        EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteValueA(h, "V"));
        EXPECT_EQ(ERROR_KEY_DELETED, RegOpenKeyExA(h, nullptr, 0, KEY_READ, &out));
        EXPECT_EQ(ERROR_KEY_DELETED, RegCreateKeyExA(h, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr));
        EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyExA(h, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(ERROR_KEY_DELETED, RegEnumValueA(h, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(ERROR_KEY_DELETED, RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                                                      nullptr, nullptr, nullptr, nullptr));
        EXPECT_EQ(ERROR_KEY_DELETED, RegDeleteKeyA(h, ""));
    }
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(first));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(second));
    EXPECT_EQ(ERROR_INVALID_HANDLE, RegCloseKey(second));

    // The name is free again, for a key that starts empty.
    HKEY again = create("Doomed");
    DWORD values = 99;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(again, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                              nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, values);
    RegCloseKey(again);
}

TEST_F(Registry, AKeyCanDeleteItself) {
    HKEY key = create("Self");
    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, ""));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, openStatus("Self"));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
}

TEST_F(Registry, StoredKeysCannotLiveUnderVolatileOnes) {
    RegCloseKey(create("Vol", REG_OPTION_VOLATILE));
    LSTATUS s = ERROR_SUCCESS;
    create("Vol\\Stored", REG_OPTION_NON_VOLATILE, &s);
    EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE, s);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, openStatus("Vol\\Stored"));

    RegCloseKey(create("Vol\\Temp", REG_OPTION_VOLATILE));
    create("Vol\\Temp\\Deeper\\Stored", REG_OPTION_NON_VOLATILE, &s);
    EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE, s);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, openStatus("Vol\\Temp\\Deeper"));

    // Opening an existing volatile key through the non-volatile option is not creating one.
    DWORD disposition = 0;
    HKEY existing = create("Vol\\Temp", REG_OPTION_NON_VOLATILE, nullptr, &disposition);
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    RegCloseKey(existing);
}

TEST_F(Registry, MissingKeysOnAPathAreMadeWithTheGivenOption) {
    DWORD disposition = 0;
    HKEY leaf = create("Ide\\Controllers\\0", REG_OPTION_VOLATILE, nullptr, &disposition);
    EXPECT_EQ(REG_CREATED_NEW_KEY, disposition);
    RegCloseKey(leaf);
    EXPECT_EQ(ERROR_SUCCESS, openStatus("Ide"));
    EXPECT_EQ(ERROR_SUCCESS, openStatus("Ide\\Controllers"));

    // Each made intermediate is volatile: none takes a stored child.
    for (const char* stored : {"Ide\\Stored", "Ide\\Controllers\\Stored"}) {
        LSTATUS s = ERROR_SUCCESS;
        create(stored, REG_OPTION_NON_VOLATILE, &s);
        EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE, s) << stored;
    }

    leaf = create("Ide\\Controllers\\0", REG_OPTION_VOLATILE, nullptr, &disposition);
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);
    RegCloseKey(leaf);

    // A stored path made in one call is stored throughout.
    RegCloseKey(create("Kept\\Deeper"));
    RegCloseKey(create("Kept\\Deeper\\Stored"));
    RegCloseKey(create("Kept\\Stored"));
}

TEST_F(Registry, NamesIgnoreCaseAndKeepTheirOwn) {
    RegCloseKey(create("MixedCase\\Inner"));
    EXPECT_EQ(ERROR_SUCCESS, openStatus("MIXEDCASE"));
    EXPECT_EQ(ERROR_SUCCESS, openStatus("mixedcase\\INNER"));

    DWORD disposition = 0;
    HKEY key = create("mixedCASE", REG_OPTION_NON_VOLATILE, nullptr, &disposition);
    EXPECT_EQ(REG_OPENED_EXISTING_KEY, disposition);

    char name[64];
    DWORD length = sizeof name;
    ASSERT_EQ(ERROR_SUCCESS, RegEnumKeyExA(base_, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    EXPECT_STREQ("MixedCase", name);
    EXPECT_EQ(9u, length);

    DWORD word = 7;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "ValueName", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4));
    word = 8;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "VALUENAME", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4));
    DWORD read = 0;
    DWORD size = sizeof read;
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(key, "valuename", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size));
    EXPECT_EQ(8u, read);
    DWORD values = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                              nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(1u, values);

    EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(base_, "MIXEDCASE\\inner"));
    RegCloseKey(key);
}

TEST_F(Registry, EnumerationVisitsEveryKeyAndValueOnce) {
    const std::set<std::string> keys = {"Gamma", "alpha", "Beta_2"};
    for (const std::string& k : keys) {
        RegCloseKey(create(k.c_str()));
    }
    struct Entry {
        const char* name;
        std::vector<BYTE> data;
    };
    const Entry values[] = {{"x", {1}}, {"LongerName", {1, 2, 3, 4, 5, 6, 7}}, {"Mid", {0, 0, 9}}};
    for (const Entry& v : values) {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExA(base_, v.name, 0, REG_BINARY, v.data.data(), static_cast<DWORD>(v.data.size())));
    }

    std::set<std::string> seen;
    DWORD index = 0;
    for (;; ++index) {
        char name[64];
        DWORD length = sizeof name;
        LSTATUS s = RegEnumKeyExA(base_, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (s != ERROR_SUCCESS) {
            EXPECT_EQ(ERROR_NO_MORE_ITEMS, s);
            break;
        }
        EXPECT_EQ(std::strlen(name), length);
        seen.insert(name);
    }
    EXPECT_EQ(keys.size(), index);
    EXPECT_EQ(keys, seen);

    // A name buffer without room for the terminator is too small.
    char tiny[5];
    DWORD tinyLength = sizeof tiny;
    EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(base_, 0, tiny, &tinyLength, nullptr, nullptr, nullptr, nullptr));

    std::set<std::string> seenValues;
    for (index = 0;; ++index) {
        char name[64];
        DWORD length = sizeof name;
        DWORD type = 0;
        BYTE data[16];
        DWORD size = sizeof data;
        LSTATUS s = RegEnumValueA(base_, index, name, &length, nullptr, &type, data, &size);
        if (s != ERROR_SUCCESS) {
            EXPECT_EQ(ERROR_NO_MORE_ITEMS, s);
            break;
        }
        EXPECT_EQ(std::strlen(name), length);
        EXPECT_EQ(REG_BINARY, type);
        const Entry* match = nullptr;
        for (const Entry& v : values) {
            if (std::string(v.name) == name) {
                match = &v;
            }
        }
        ASSERT_NE(nullptr, match) << name;
        EXPECT_EQ(match->data, std::vector<BYTE>(data, data + size));
        seenValues.insert(name);
    }
    EXPECT_EQ(3u, index);
    EXPECT_EQ(3u, seenValues.size());

    // Too small a buffer for the name, or for the data, which then reports the size it needs.
    for (index = 0; index < 3; ++index) {
        char name[64];
        DWORD length = sizeof name;
        DWORD size = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegEnumValueA(base_, index, name, &length, nullptr, nullptr, nullptr, &size));
        DWORD shortName = length;
        EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(base_, index, name, &shortName, nullptr, nullptr, nullptr, nullptr));
        if (size > 1) {
            BYTE data[16];
            DWORD shortData = size - 1;
            length = sizeof name;
            EXPECT_EQ(ERROR_MORE_DATA, RegEnumValueA(base_, index, name, &length, nullptr, nullptr, data, &shortData));
            EXPECT_EQ(size, shortData);
        }
    }

    DWORD subKeys = 0, maxSubKey = 0, valueCount = 0, maxValueName = 0, maxValue = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(base_, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                                              &valueCount, &maxValueName, &maxValue, nullptr, nullptr));
    EXPECT_EQ(3u, subKeys);
    EXPECT_EQ(6u, maxSubKey);
    EXPECT_EQ(3u, valueCount);
    EXPECT_EQ(10u, maxValueName);
    EXPECT_EQ(7u, maxValue);
}

TEST_F(Registry, PathsAndHandleForms) {
    HKEY deep = create("System\\Velmar\\Ide");
    HKEY viaPath;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExA(HKEY_LOCAL_MACHINE, (path_ + "\\SYSTEM\\velmar\\IDE").c_str(), 0, KEY_READ, &viaPath));
    DWORD word = 3;
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(deep, "Count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), 4));
    DWORD read = 0;
    DWORD size = 4;
    EXPECT_EQ(ERROR_SUCCESS,
              RegQueryValueExA(viaPath, "Count", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size));
    EXPECT_EQ(3u, read);

    // RegOpenKeyA with no subkey gives back the caller's handle; RegOpenKeyExA gives a handle of its own.
    HKEY same = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyA(deep, "", &same));
    EXPECT_EQ(deep, same);
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyA(deep, nullptr, &same));
    EXPECT_EQ(deep, same);
    HKEY own = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(deep, nullptr, 0, KEY_READ, &own));
    EXPECT_NE(deep, own);
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(own));
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExA(deep, "Count", nullptr, nullptr, nullptr, &size));

    HKEY out;
    EXPECT_EQ(ERROR_BAD_PATHNAME, RegOpenKeyExA(base_, "\\System", 0, KEY_READ, &out));
    EXPECT_EQ(ERROR_BAD_PATHNAME,
              RegCreateKeyExA(base_, "\\Lead", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &out, nullptr));

    // The predefined root is never really closed.
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(HKEY_LOCAL_MACHINE));
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, path_.c_str(), 0, KEY_READ, &out));
    RegCloseKey(out);
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, ""));

    RegCloseKey(viaPath);
    RegCloseKey(deep);
}

struct WriterContext {
    HKEY base;
    int index;
    std::atomic<int>* failures;
};

DWORD WINAPI registryWriter(LPVOID parameter) {
    WriterContext* context = static_cast<WriterContext*>(parameter);
    std::string name = "Writer" + std::to_string(context->index);
    for (DWORD round = 0; round < 200; ++round) {
        HKEY key;
        if (RegCreateKeyExA(context->base, name.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr) != ERROR_SUCCESS) {
            ++*context->failures;
            continue;
        }
        DWORD value = round * 16 + static_cast<DWORD>(context->index);
        DWORD read = 0;
        DWORD size = sizeof read;
        if (RegSetValueExA(key, "Round", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) != ERROR_SUCCESS ||
            RegQueryValueExA(key, "Round", nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size) != ERROR_SUCCESS ||
            read != value) {
            ++*context->failures;
        }
        RegCloseKey(key);
        if (RegDeleteKeyA(context->base, name.c_str()) != ERROR_SUCCESS) {
            ++*context->failures;
        }
    }
    return 0;
}

TEST_F(Registry, ConcurrentWritersSeeTheirOwnData) {
    std::atomic<int> failures{0};
    WriterContext contexts[4];
    HANDLE threads[4];
    for (int i = 0; i < 4; ++i) {
        contexts[i] = WriterContext{base_, i, &failures};
        threads[i] = CreateThread(nullptr, 0, registryWriter, &contexts[i], 0, nullptr);
        ASSERT_NE(nullptr, threads[i]);
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(4, threads, TRUE, 60000));
    for (HANDLE t : threads) {
        CloseHandle(t);
    }
    EXPECT_EQ(0, failures.load());
    DWORD subKeys = 99;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryInfoKeyA(base_, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, subKeys);
}

}  // namespace
