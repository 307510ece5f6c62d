#include "entry/named_objects.h"

#include "entry/sub_service.h"

#include "entry/object_security.h"

namespace {

HANDLE createNamedWith(bool mutex, const char* descriptorText, DWORD* error) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(descriptorText, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
        *error = GetLastError();
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor;
    attributes.bInheritHandle = FALSE;
    HANDLE object = mutex ? CreateMutexA(&attributes, FALSE, kDataSetMutexName)
                          : CreateEventA(&attributes, FALSE, FALSE, kCollectEventName);
    *error = GetLastError();
    LocalFree(descriptor);
    return object;
}

// Another process may have made the name first: a local user could otherwise hold the mutex for ever, or hand
// the worker a manual-reset event that, once signalled, wakes it without end; an administrator's object that lets
// everyone in is as good as a user's.
HANDLE createNamed(bool mutex, DWORD* error) {
    DWORD created = 0;
    HANDLE object = createNamedWith(mutex, kNamedObjectDescriptor, &created);
    // A host that is neither SYSTEM nor an administrator may not name the Administrators group as owner: it owns
    // the object itself, which lets in only SYSTEM and the Administrators group all the same.
    if (object == nullptr && created == ERROR_INVALID_OWNER)
        object = createNamedWith(mutex, kNamedObjectDescriptorOwnOwner, &created);
    if (object == nullptr) {
        *error = created;
        return nullptr;
    }
    if (created != ERROR_ALREADY_EXISTS) return object;

    bool keep = securedForSystemAndAdministrators(object);
    if (keep && !mutex) {
        VlEventBasicInformation info{};
        keep = NtQueryEvent(object, kEventBasicInformation, &info, sizeof info, nullptr) == STATUS_SUCCESS &&
               info.eventType == kEventTypeAutoReset;
    }
    if (keep) return object;
    // Closed, so that this handle does not keep the other object's name alive once its maker lets go.
    CloseHandle(object);
    *error = ERROR_ALREADY_EXISTS;
    return nullptr;
}

}  // namespace

bool securedForSystemAndAdministrators(HANDLE object) {
    ObjectSecurity security;
    return readObjectSecurity(object, &security) == ERROR_SUCCESS && onlySystemAndAdministrators(security);
}

HANDLE createDataSetMutex(DWORD* error) { return createNamed(true, error); }

HANDLE createCollectEvent(DWORD* error) { return createNamed(false, error); }
