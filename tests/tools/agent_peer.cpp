// Another process of the agent, for the cross-process checks of the tools: it holds the data-set mutex for a
// while, or asks for an immediate poll through the collect event.
//   agent_peer hold-mutex MS    wait (up to a minute) for the worker to make the mutex, take it, print "held",
//                               hold it MS ms, release it, print "released"
//   agent_peer signal-collect   signal the collect event; exit 3 when no worker has made it
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vlwin32.h"

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "hold-mutex") == 0) {
        // Opened, as the agent's readers do: a mutex made here first would be refused by the worker.
        HANDLE mutex = nullptr;
        for (DWORD start = GetTickCount(); mutex == nullptr && GetTickCount() - start < 60000; Sleep(10))
            mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, "VelmarTelvaneIDEDataSetMutex");
        if (mutex == nullptr) return 2;
        DWORD wait = WaitForSingleObject(mutex, 10000);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED_0) return 2;
        std::printf("held\n");
        std::fflush(stdout);
        Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
        ReleaseMutex(mutex);
        CloseHandle(mutex);
        std::printf("released\n");
        std::fflush(stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "signal-collect") == 0) {
        HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, "VelmarTelvaneIDECollectSem");
        if (event == nullptr) return 3;
        BOOL set = SetEvent(event);
        CloseHandle(event);
        return set ? 0 : 2;
    }
    std::fprintf(stderr, "usage: agent_peer hold-mutex MS | agent_peer signal-collect\n");
    return 1;
}
