// What a kernel object's security descriptor says of who may use it, as the worker judges an object that another
// process made first under one of its names, and as the agent's readers (vlmide-dump) judge the objects they open.
// Such an object is trusted only when SYSTEM or the Administrators group owns it and its DACL grants nobody else
// anything: an owner alone says nothing of who else was let in.
#pragma once

#include "vlwin32.h"

enum class ObjectOwner : DWORD {
    System,          // SYSTEM
    Administrators,  // the Administrators group
    Other,           // another account
    NoneReported,    // the system names no owner (Wine, for an object made without a descriptor)
    Unreadable,      // the owner could not be read
};

enum class ObjectGrants : DWORD {
    OnlySystemAndAdministrators,  // every entry that grants anything names SYSTEM or the Administrators group
    Others,                       // an entry grants another SID something (granteeSid), or is of a kind not read
    Everyone,                     // no DACL at all: everyone may do everything
    Unreadable,                   // the DACL could not be read
};

// "S-1-5-21-" and up to fifteen 10-digit sub-authorities fit.
constexpr size_t kSidTextSize = 192;

struct ObjectSecurity {
    ObjectOwner owner = ObjectOwner::Unreadable;
    char ownerSid[kSidTextSize] = {};  // the owner's SID when it is another account
    ObjectGrants grants = ObjectGrants::Unreadable;
    char granteeSid[kSidTextSize] = {};  // the first other SID the DACL grants something; empty for an entry not read
};

// Reads the owner and the DACL of an object opened with READ_CONTROL. 0, or GetSecurityInfo's error (the object
// then reads as Unreadable in both).
DWORD readObjectSecurity(HANDLE object, ObjectSecurity* security);
// SYSTEM or the Administrators group owns it, and its DACL grants no one else anything.
bool onlySystemAndAdministrators(const ObjectSecurity& security);
