// Another process of the agent, played by a thread: it takes the data-set mutex and holds it until let go, or
// ends without releasing it, which abandons the mutex.
#pragma once

#include "entry/sub_service.h"
#include "vlwin32.h"

struct MutexHolder {
    HANDLE acquired = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE letGo = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool exitWithoutRelease = false;
    HANDLE thread = nullptr;

    static DWORD WINAPI run(LPVOID p) {
        MutexHolder* h = static_cast<MutexHolder*>(p);
        // The worker made the mutex already: opening an existing mutex never grants ownership, so take it.
        HANDLE m = CreateMutexA(nullptr, FALSE, kDataSetMutexName);
        WaitForSingleObject(m, INFINITE);
        SetEvent(h->acquired);
        if (h->exitWithoutRelease) return 0;  // the mutex is abandoned
        WaitForSingleObject(h->letGo, INFINITE);
        ReleaseMutex(m);
        CloseHandle(m);
        return 0;
    }
    void start() {
        thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
        WaitForSingleObject(acquired, INFINITE);
    }
    ~MutexHolder() {
        SetEvent(letGo);
        if (thread) WaitForSingleObject(thread, 5000), CloseHandle(thread);
        CloseHandle(acquired);
        CloseHandle(letGo);
    }
};
