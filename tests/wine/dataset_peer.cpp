// Another process of the agent, as far as the data set's shared objects go: it holds the data-set mutex for a
// while, or asks for an immediate poll through the collect event.
//   dataset_peer hold-mutex MS   take the mutex, signal "vlmide-test-peer-ready", hold it MS ms, release
//   dataset_peer signal-collect  signal the collect event; exit code 3 when it does not exist
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vlwin32.h"

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "hold-mutex") == 0) {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, "VelmarTelvaneIDEDataSetMutex");
        if (mutex == nullptr || WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0) return 2;
        HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "vlmide-test-peer-ready");
        SetEvent(ready);
        Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
        ReleaseMutex(mutex);
        CloseHandle(ready);
        CloseHandle(mutex);
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "signal-collect") == 0) {
        HANDLE collect = OpenEventA(EVENT_MODIFY_STATE, FALSE, "VelmarTelvaneIDECollectSem");
        if (collect == nullptr) return 3;
        BOOL ok = SetEvent(collect);
        CloseHandle(collect);
        return ok ? 0 : 4;
    }
    std::fprintf(stderr, "usage: dataset_peer hold-mutex MS | signal-collect\n");
    return 1;
}
