// Loads the sub-service library as the host agent does and finds SubServiceControl by name: dlopen natively;
// on Windows LoadLibraryA with the test host's import patching, so that the real, unchanged DLL meets the machine.
#pragma once

#include <string>

#include "vlwin32.h"

typedef DWORD (*SubServiceControlFn)(WORD code, void* parameter);

// path: the library file, or empty for the one beside the running program. Returns 0 or an error, with a message.
DWORD loadSubService(const std::string& path, SubServiceControlFn* control, std::string* message);
