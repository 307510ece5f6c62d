// The security of named objects as the worker and the readers use it: descriptors from their string form, the
// owner GetSecurityInfo reports, the DACL checked when an existing object is opened or created again, and the
// event kind. The same cases run over the project's layer and, under Wine, over Wine's kernel objects; the test
// process runs as what both treat as an administrator.
#include <gtest/gtest.h>

#include <string>

#include "entry/object_security.h"
#include "vlwin32.h"

namespace {

std::string objectName(const char* suffix) {
    return std::string("VlmideTest.") + ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
           "." + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "." + suffix;
}

struct Descriptor {
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES attributes{};
    explicit Descriptor(const char* text) {
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &sd, nullptr)) << text;
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = sd;
    }
    ~Descriptor() { EXPECT_EQ(LocalFree(sd), nullptr); }
};

// The owner and the DACL read back and judged as the worker judges an object under one of its names: kept only
// when SYSTEM or the Administrators group owns it and no entry grants anyone else anything.
TEST(Security, TheOwnerAndTheDaclAreJudgedTogether) {
    struct Case {
        const char* descriptor;
        ObjectOwner owner;
        ObjectGrants grants;
        const char* grantee;
        bool secured;
    };
    const Case cases[] = {
        {"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)", ObjectOwner::Administrators, ObjectGrants::OnlySystemAndAdministrators, "",
         true},
        {"O:SYD:P(A;;GA;;;SY)", ObjectOwner::System, ObjectGrants::OnlySystemAndAdministrators, "", true},
        {"O:BAD:", ObjectOwner::Administrators, ObjectGrants::OnlySystemAndAdministrators, "", true},
        {"O:BAD:P(A;;GA;;;BA)(A;;GA;;;WD)", ObjectOwner::Administrators, ObjectGrants::Others, "S-1-1-0", false},
        {"O:SYD:P(A;;GA;;;SY)(A;;GX;;;S-1-5-21-1-2-3-1001)(A;;GA;;;BA)", ObjectOwner::System, ObjectGrants::Others,
         "S-1-5-21-1-2-3-1001", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.descriptor);
        Descriptor d(c.descriptor);
        for (bool mutex : {true, false}) {
            HANDLE object = mutex ? CreateMutexA(&d.attributes, FALSE, objectName("m").c_str())
                                  : CreateEventA(&d.attributes, FALSE, FALSE, objectName("e").c_str());
            ASSERT_NE(object, nullptr);
            ObjectSecurity security;
            ASSERT_EQ(readObjectSecurity(object, &security), static_cast<DWORD>(ERROR_SUCCESS));
            EXPECT_EQ(security.owner, c.owner);
            EXPECT_EQ(security.grants, c.grants);
            EXPECT_STREQ(security.granteeSid, c.grantee);
            EXPECT_EQ(onlySystemAndAdministrators(security), c.secured);
            CloseHandle(object);
        }
    }
}

TEST(Security, TheDaclIsHandedOutAsItsEntries) {
    Descriptor d("O:BAD:P(A;;GA;;;SY)(A;;GX;;;WD)");
    HANDLE event = CreateEventA(&d.attributes, FALSE, FALSE, objectName("e").c_str());
    ASSERT_NE(event, nullptr);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(event, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 2u);
    const WELL_KNOWN_SID_TYPE sids[] = {WinLocalSystemSid, WinWorldSid};
    for (DWORD i = 0; i < 2; ++i) {
        LPVOID entry = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &entry));
        const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_TRUE(IsWellKnownSid(const_cast<DWORD*>(&allowed->SidStart), sids[i])) << i;
        // Rights come back as generic ones (Wine) or mapped to the event's own (the layer); the judgement asks
        // only whether an entry grants anything.
        EXPECT_NE(allowed->Mask, 0u) << i;
    }
    LPVOID past = nullptr;
    EXPECT_FALSE(GetAce(dacl, 2, &past));
    LocalFree(sd);
    CloseHandle(event);
}

// The owner as a SID string; "" when the object reports none; "error N" when GetSecurityInfo fails.
std::string ownerOf(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD r = GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &sd);
    if (r != ERROR_SUCCESS) return "error " + std::to_string(r);
    std::string text;
    if (owner != nullptr) {
        LPSTR s = nullptr;
        EXPECT_TRUE(ConvertSidToStringSidA(owner, &s));
        text = s;
        LocalFree(s);
    }
    LocalFree(sd);
    return text;
}

TEST(Security, AnOwnerInTheDescriptorIsTheObjectsOwner) {
    Descriptor d("O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
    HANDLE mutex = CreateMutexA(&d.attributes, FALSE, objectName("m").c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(ownerOf(mutex), "S-1-5-32-544");
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                              &sd),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    EXPECT_FALSE(IsWellKnownSid(owner, WinLocalSystemSid));
    LocalFree(sd);
    CloseHandle(mutex);
}

TEST(Security, TheOwnerIsReadOnlyThroughAHandleThatMayReadTheDescriptor) {
    std::string name = objectName("e");
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    HANDLE waitOnly = OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    ASSERT_NE(waitOnly, nullptr);
    EXPECT_EQ(ownerOf(waitOnly), "error 5");
    HANDLE reader = OpenEventA(SYNCHRONIZE | READ_CONTROL, FALSE, name.c_str());
    ASSERT_NE(reader, nullptr);
    EXPECT_NE(ownerOf(reader).compare(0, 5, "error"), 0);
    CloseHandle(reader);
    CloseHandle(waitOnly);
    CloseHandle(event);
}

TEST(Security, AnEmptyDaclRefusesACreateOfTheSameName) {
    std::string name = objectName("e");
    Descriptor d("D:");
    HANDLE event = CreateEventA(&d.attributes, FALSE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    SetLastError(0);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(event);
}

TEST(Security, AGrantedCreateOpensTheExistingObjectAndIgnoresItsDescriptor) {
    std::string name = objectName("m");
    Descriptor mine("O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)");
    HANDLE first = CreateMutexA(&mine.attributes, FALSE, name.c_str());
    ASSERT_NE(first, nullptr);
    Descriptor other("D:");
    HANDLE second = CreateMutexA(&other.attributes, FALSE, name.c_str());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    HANDLE third = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    EXPECT_NE(third, nullptr) << "the first descriptor still holds, not the second";
    CloseHandle(third);
    CloseHandle(second);
    CloseHandle(first);
}

TEST(Security, BrokenDescriptorTextIsRefused) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    for (const char* text : {"D:(A;;GA;;;SY", "D:(X;;GA;;;SY)", "Q:BA", "D:(A;;GA;;;NOT-A-SID)"}) {
        SetLastError(0);
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorA(text, SDDL_REVISION_1, &sd, nullptr))
            << text;
        EXPECT_NE(GetLastError(), 0u) << text;
    }
}

TEST(Security, TheEventsKindIsQueried) {
    struct Case {
        BOOL manual;
        BOOL initial;
        int type;
    };
    for (const Case& c : {Case{TRUE, TRUE, kEventTypeManualReset}, Case{FALSE, FALSE, kEventTypeAutoReset}}) {
        HANDLE event = CreateEventA(nullptr, c.manual, c.initial, nullptr);
        ASSERT_NE(event, nullptr);
        VlEventBasicInformation info{-1, -1};
        ULONG returned = 0;
        EXPECT_EQ(NtQueryEvent(event, kEventBasicInformation, &info, sizeof info, &returned), STATUS_SUCCESS);
        EXPECT_EQ(returned, sizeof info);
        EXPECT_EQ(info.eventType, c.type);
        EXPECT_EQ(info.eventState, c.initial ? 1 : 0);
        CloseHandle(event);
    }
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    VlEventBasicInformation info{};
    EXPECT_NE(NtQueryEvent(mutex, kEventBasicInformation, &info, sizeof info, nullptr), STATUS_SUCCESS);
    CloseHandle(mutex);
}

}  // namespace
