// The worker's two named objects, which the agent's readers open by name: made with a descriptor that lets only
// SYSTEM and the Administrators group in, and an object already under the name kept only when it is theirs.
#pragma once

#include "vlwin32.h"

// The descriptor of both objects: owned by the Administrators group, full access for SYSTEM and the
// Administrators group, nothing for anyone else, nothing inherited.
constexpr char kNamedObjectDescriptor[] = "O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

// The data-set mutex, made or opened. Null when there is none to use; *error is then the last error of the
// failed creation, or ERROR_ALREADY_EXISTS when the object under the name was refused (and its handle closed).
HANDLE createDataSetMutex(DWORD* error);
// The collect event, made or opened, as the mutex; an existing event must also be an auto-reset one.
HANDLE createCollectEvent(DWORD* error);
// Whether the object's owner is SYSTEM or the Administrators group. False when the system names no owner or the
// handle may not read it.
bool ownedBySystemOrAdministrators(HANDLE object);
