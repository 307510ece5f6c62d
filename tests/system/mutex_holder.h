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
    // The holder's handle, closed once its thread has ended: a thread that ends leaves its process's handles
    // open, and a handle left behind would keep the mutex, under the name, alive for every later test.
    HANDLE mutex = nullptr;

    static DWORD WINAPI run(LPVOID p) {
        MutexHolder* h = static_cast<MutexHolder*>(p);
        // The worker made the mutex already: opening an existing mutex never grants ownership, so take it.
        h->mutex = CreateMutexA(nullptr, FALSE, kDataSetMutexName);
        WaitForSingleObject(h->mutex, INFINITE);
        SetEvent(h->acquired);
        if (h->exitWithoutRelease) return 0;  // the mutex is abandoned
        WaitForSingleObject(h->letGo, INFINITE);
        ReleaseMutex(h->mutex);
        return 0;
    }
    void start() {
        thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
        WaitForSingleObject(acquired, INFINITE);
    }
    ~MutexHolder() {
        SetEvent(letGo);
        if (thread) WaitForSingleObject(thread, 5000), CloseHandle(thread);
        if (mutex) CloseHandle(mutex);
        CloseHandle(acquired);
        CloseHandle(letGo);
    }
};
