#include "entry/sub_service.h"
#include "service_parts.h"

namespace {

constexpr DWORD kPublisherRecheckMs = 100;

// Whether an object exists under the name: opened, or refused in a way that only an existing object gives (access
// denied; an object of another kind under the name). *openResult: 0 when opened, else that error.
bool namedObjectExists(bool mutex, const std::string& name, DWORD* openResult) {
    HANDLE object = mutex ? OpenMutexA(SYNCHRONIZE, FALSE, name.c_str()) : OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
    if (object) {
        CloseHandle(object);
        *openResult = 0;
        return true;
    }
    DWORD error = GetLastError();
    *openResult = error;
    return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE;
}

bool publisherObjectFound(std::string* object, DWORD* openResult) {
    // A worker in a service runs in session 0, where the bare name is the global one; the Global\ name finds a
    // worker in the agent's service from anywhere.
    const struct {
        bool mutex;
        const char* name;
    } objects[] = {{true, kDataSetMutexName}, {false, kCollectEventName}};
    for (const auto& o : objects) {
        for (const std::string& name : {std::string("Global\\") + o.name, std::string(o.name)}) {
            if (namedObjectExists(o.mutex, name, openResult)) {
                *object = name;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

bool otherPublisherFound(DWORD graceMs, std::string* object, DWORD* openResult) {
    const DWORD start = GetTickCount();
    for (;;) {
        if (!publisherObjectFound(object, openResult)) return false;
        // A reader of the data set opens the worker's objects by name and holds them for the length of one read:
        // after its worker ended they live on that long. A publisher's stay.
        if (GetTickCount() - start >= graceMs) return true;
        Sleep(kPublisherRecheckMs);
    }
}
