// service_control.exe: what Wine's sc lacks, for the service's tests. Each command prints one line of key=value
// pairs and exits 0 when the call succeeded, else 1 with error=N.
//   service_control.exe control NAME CODE      ControlService with CODE (128, pause 2, continue 3, interrogate 4)
//   service_control.exe status NAME            QueryServiceStatus
//   service_control.exe config NAME            start type, binary path, description, failure actions
//                                              ("actions=unreadable error=N" when they cannot be read)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vlwin32.h"

namespace {

void printStatus(const SERVICE_STATUS& s) {
    std::printf("state=%lu accepted=0x%lx win32exit=%lu specificexit=0x%lx checkpoint=%lu waithint=%lu\n",
                static_cast<unsigned long>(s.dwCurrentState), static_cast<unsigned long>(s.dwControlsAccepted),
                static_cast<unsigned long>(s.dwWin32ExitCode), static_cast<unsigned long>(s.dwServiceSpecificExitCode),
                static_cast<unsigned long>(s.dwCheckPoint), static_cast<unsigned long>(s.dwWaitHint));
}

int failed(const char* what) {
    std::printf("call=%s error=%lu\n", what, static_cast<unsigned long>(GetLastError()));
    return 1;
}

int config(SC_HANDLE service) {
    DWORD needed = 0;
    QueryServiceConfigA(service, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed + 1);
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    if (!QueryServiceConfigA(service, c, static_cast<DWORD>(buffer.size()), &needed)) return failed("config");
    std::printf("type=%lu start=%lu account=%s binary=%s\n", static_cast<unsigned long>(c->dwServiceType),
                static_cast<unsigned long>(c->dwStartType), c->lpServiceStartName ? c->lpServiceStartName : "",
                c->lpBinaryPathName ? c->lpBinaryPathName : "");
    needed = 0;
    QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    std::vector<BYTE> description(needed + sizeof(SERVICE_DESCRIPTIONA));
    if (!QueryServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, description.data(),
                              static_cast<DWORD>(description.size()), &needed))
        return failed("description");
    auto* d = reinterpret_cast<SERVICE_DESCRIPTIONA*>(description.data());
    std::printf("description=%s\n", d->lpDescription ? d->lpDescription : "");
    needed = 0;
    QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    std::vector<BYTE> actions(needed + sizeof(SERVICE_FAILURE_ACTIONSA));
    if (!QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, actions.data(),
                              static_cast<DWORD>(actions.size()), &needed)) {
        // Not every service manager answers this level (Wine 8's does not): said, not failed.
        std::printf("actions=unreadable error=%lu\n", static_cast<unsigned long>(GetLastError()));
        return 0;
    }
    auto* f = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(actions.data());
    std::printf("reset=%lu actions=", static_cast<unsigned long>(f->dwResetPeriod));
    for (DWORD i = 0; i < f->cActions; ++i)
        std::printf("%s%d/%lu", i ? "," : "", static_cast<int>(f->lpsaActions[i].Type),
                    static_cast<unsigned long>(f->lpsaActions[i].Delay));
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: service_control.exe control NAME CODE | status NAME | config NAME\n");
        return 2;
    }
    const std::string command = argv[1];
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return failed("manager");
    SC_HANDLE service = OpenServiceA(manager, argv[2], SERVICE_ALL_ACCESS);
    if (!service) return failed("open");
    int status = 0;
    if (command == "control" && argc == 4) {
        SERVICE_STATUS s = {};
        if (ControlService(service, static_cast<DWORD>(std::strtoul(argv[3], nullptr, 0)), &s))
            printStatus(s);
        else
            status = failed("control");
    } else if (command == "status") {
        SERVICE_STATUS s = {};
        if (QueryServiceStatus(service, &s))
            printStatus(s);
        else
            status = failed("status");
    } else if (command == "config") {
        status = config(service);
    } else {
        std::fprintf(stderr, "unknown command %s\n", argv[1]);
        status = 2;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status;
}
