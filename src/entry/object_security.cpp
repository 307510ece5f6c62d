#include "entry/object_security.h"

#include <cstring>

namespace {

bool objectSidIsSystemOrAdministrators(PSID sid) {
    return IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

void copyObjectSidText(PSID sid, char* text) {
    text[0] = '\0';
    LPSTR converted = nullptr;
    if (!ConvertSidToStringSidA(sid, &converted)) return;
    std::strncpy(text, converted, kSidTextSize - 1);
    text[kSidTextSize - 1] = '\0';
    LocalFree(converted);
}

// A deny entry grants nothing, and an inherit-only one applies to children, which these objects have none of.
// Any other kind of entry (callback, object, compound) is not read and counts as a grant to someone else.
ObjectGrants judgeObjectDacl(PACL dacl, char* grantee) {
    if (dacl == nullptr) return ObjectGrants::Everyone;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        LPVOID entry = nullptr;
        if (!GetAce(dacl, i, &entry)) return ObjectGrants::Unreadable;
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return ObjectGrants::Others;
        const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (allowed->Mask == 0 || objectSidIsSystemOrAdministrators(sid)) continue;
        copyObjectSidText(sid, grantee);
        return ObjectGrants::Others;
    }
    return ObjectGrants::OnlySystemAndAdministrators;
}

}  // namespace

DWORD readObjectSecurity(HANDLE object, ObjectSecurity* security) {
    *security = ObjectSecurity{};
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD result = GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) return result;
    if (owner == nullptr) {
        security->owner = ObjectOwner::NoneReported;
    } else if (IsWellKnownSid(owner, WinLocalSystemSid)) {
        security->owner = ObjectOwner::System;
    } else if (IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
        security->owner = ObjectOwner::Administrators;
    } else {
        security->owner = ObjectOwner::Other;
        copyObjectSidText(owner, security->ownerSid);
    }
    security->grants = judgeObjectDacl(dacl, security->granteeSid);
    LocalFree(descriptor);
    return ERROR_SUCCESS;
}

bool onlySystemAndAdministrators(const ObjectSecurity& security) {
    return (security.owner == ObjectOwner::System || security.owner == ObjectOwner::Administrators) &&
           security.grants == ObjectGrants::OnlySystemAndAdministrators;
}
