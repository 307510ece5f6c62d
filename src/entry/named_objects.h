// The worker's two named objects, which the agent's readers open by name: made with a descriptor that lets only
// SYSTEM and the Administrators group in, and an object already under the name kept only when it is theirs alone.
#pragma once

#include "vlwin32.h"

// The descriptor of both objects: owned by the Administrators group, full access for SYSTEM and the
// Administrators group, nothing for anyone else, nothing inherited.
constexpr char kNamedObjectDescriptor[] = "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
// The same DACL with the creator's own owner, for a host that may not name the Administrators group as owner
// (neither SYSTEM nor an administrator: ERROR_INVALID_OWNER).
constexpr char kNamedObjectDescriptorOwnOwner[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// The data-set mutex, made or opened. Null when there is none to use; *error is then the last error of the
// failed creation, or ERROR_ALREADY_EXISTS when the object under the name was refused (and its handle closed).
HANDLE createDataSetMutex(DWORD* error);
// The collect event, made or opened, as the mutex; an existing event must also be an auto-reset one.
HANDLE createCollectEvent(DWORD* error);
// Whether SYSTEM or the Administrators group owns the object and its DACL grants nobody else anything. False when
// the system names no owner, there is no DACL, or the handle may not read them.
bool securedForSystemAndAdministrators(HANDLE object);
