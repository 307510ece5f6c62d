#include "entry/named_objects.h"

#include "entry/sub_service.h"

namespace {

// Another process may have made the name first: a local user could otherwise hold the mutex for ever, or hand
// the worker a manual-reset event that, once signalled, wakes it without end.
HANDLE createNamed(bool mutex, DWORD* error) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kNamedObjectDescriptor, SDDL_REVISION_1, &descriptor,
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
    DWORD created = GetLastError();
    LocalFree(descriptor);
    if (object == nullptr) {
        *error = created;
        return nullptr;
    }
    if (created != ERROR_ALREADY_EXISTS) return object;

    bool keep = ownedBySystemOrAdministrators(object);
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

bool ownedBySystemOrAdministrators(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    bool ours = owner != nullptr &&
                (IsWellKnownSid(owner, WinLocalSystemSid) || IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    LocalFree(descriptor);
    return ours;
}

HANDLE createDataSetMutex(DWORD* error) { return createNamed(true, error); }

HANDLE createCollectEvent(DWORD* error) { return createNamed(false, error); }
