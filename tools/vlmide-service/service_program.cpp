#include <cstdio>
#include <cstring>

#include "service_parts.h"

namespace {

const ServiceHooks* gHooks = nullptr;

void WINAPI serviceMain(DWORD, LPSTR*) {
    // Without a handler nothing can be told to the service manager, which sees the service end.
    if (serviceStatusBegin() != 0) return;
    runServiceSession(gHooks);
}

}  // namespace

int serviceProgramMain(int argc, char** argv, const ServiceHooks* hooks) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("vlmide-service %s\n", VLMIDE_VERSION);
        return 0;
    }
    gHooks = hooks;
    char name[sizeof kServiceName];
    std::memcpy(name, kServiceName, sizeof kServiceName);
    SERVICE_TABLE_ENTRYA table[] = {{name, serviceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherA(table)) return 0;
    DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
        std::fprintf(stderr,
                     "vlmide-service runs as the Windows service \"%s\", started by the service manager: register it "
                     "with install.cmd /service FOLDER, then sc start %s\n",
                     kServiceName, kServiceName);
        return 2;
    }
    std::fprintf(stderr, "vlmide-service: the service dispatcher did not start (error %lu)\n",
                 static_cast<unsigned long>(error));
    return 1;
}
