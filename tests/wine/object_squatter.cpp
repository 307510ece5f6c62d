// A local process that makes one of the sub-service's names first, as any user could, and keeps it for a while:
//   object_squatter KIND MS
//     mutex        the data-set mutex, made (no descriptor) and held
//     mutex-event  an event under the data-set mutex's name
//     manual-event the collect event as a manual-reset event, signalled
//     empty-dacl   the collect event with a DACL that grants nothing
//     foreign-owner the collect event, auto-reset and open to everyone, owned by another account (Wine lets a
//                  process name any owner; Windows only itself or its owner groups)
//     open-event   the collect event owned by the Administrators group, as the worker's, but open to everyone
//     open-mutex   the data-set mutex owned by SYSTEM, not held, but open to everyone
// It signals "vlmide-test-squatter-ready" once it holds the name, keeps it MS ms and ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vlwin32.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: object_squatter mutex|mutex-event|manual-event|empty-dacl|foreign-owner|open-event|open-mutex MS\n");
        return 1;
    }
    const char* kind = argv[1];
    HANDLE object = nullptr;
    if (std::strcmp(kind, "mutex") == 0) {
        object = CreateMutexA(nullptr, TRUE, "VelmarTelvaneIDEDataSetMutex");
    } else if (std::strcmp(kind, "mutex-event") == 0) {
        object = CreateEventA(nullptr, TRUE, FALSE, "VelmarTelvaneIDEDataSetMutex");
    } else if (std::strcmp(kind, "manual-event") == 0) {
        object = CreateEventA(nullptr, TRUE, TRUE, "VelmarTelvaneIDECollectSem");
    } else if (std::strcmp(kind, "empty-dacl") == 0) {
        PSECURITY_DESCRIPTOR empty = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:", SDDL_REVISION_1, &empty, nullptr)) return 2;
        SECURITY_ATTRIBUTES attributes{sizeof attributes, empty, FALSE};
        object = CreateEventA(&attributes, FALSE, FALSE, "VelmarTelvaneIDECollectSem");
        LocalFree(empty);
    } else if (std::strcmp(kind, "foreign-owner") == 0) {
        PSECURITY_DESCRIPTOR foreign = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("O:S-1-5-21-1004336348-1177238915-682003330-1001"
                                                                  "D:(A;;GA;;;WD)",
                                                                  SDDL_REVISION_1, &foreign, nullptr))
            return 2;
        SECURITY_ATTRIBUTES attributes{sizeof attributes, foreign, FALSE};
        object = CreateEventA(&attributes, FALSE, FALSE, "VelmarTelvaneIDECollectSem");
        LocalFree(foreign);
    } else if (std::strcmp(kind, "open-event") == 0 || std::strcmp(kind, "open-mutex") == 0) {
        bool mutex = kind[5] == 'm';
        PSECURITY_DESCRIPTOR open = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(
                mutex ? "O:SYD:P(A;;GA;;;SY)(A;;GA;;;WD)" : "O:BAD:P(A;;GA;;;BA)(A;;GA;;;WD)", SDDL_REVISION_1, &open,
                nullptr))
            return 2;
        SECURITY_ATTRIBUTES attributes{sizeof attributes, open, FALSE};
        object = mutex ? CreateMutexA(&attributes, FALSE, "VelmarTelvaneIDEDataSetMutex")
                       : CreateEventA(&attributes, FALSE, FALSE, "VelmarTelvaneIDECollectSem");
        LocalFree(open);
    } else {
        return 1;
    }
    if (object == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 3;
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "vlmide-test-squatter-ready");
    SetEvent(ready);
    Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
    CloseHandle(ready);
    // Ending releases (abandons) the held mutex and closes the name.
    return 0;
}
