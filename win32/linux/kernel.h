// Shared state of the kernel objects (events, mutexes, threads): one handle table, one namespace of names, and
// one lock with one condition variable. Every state change broadcasts on the condition variable and every waiter
// re-examines its objects; that keeps WaitForMultipleObjects (any and all) simple and exact, at the cost of
// spurious wake-ups that the system's handful of objects makes cheap.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vlwin32.h"

namespace vlw32 {

enum class KType { Event, Mutex, Thread };

struct KObject {
    KType type = KType::Event;
    int handles = 0;  // open handles; the name leaves the namespace when this reaches 0, as on Windows
    int refs = 0;     // handles plus internal holders (a running thread, a waiter); the object dies at 0
    std::string name;

    bool manualReset = false;  // event
    bool signalled = false;    // event

    DWORD owner = 0;         // mutex: owning thread id, 0 when free
    unsigned recursion = 0;  // mutex
    bool abandoned = false;  // mutex: its owner ended while owning it; reported to the next acquirer

    DWORD threadId = 0;             // thread
    bool finished = false;          // thread: the handle is signalled
    bool terminated = false;        // thread: TerminateThread was called; the pthread must stop at its next call
    DWORD exitCode = STILL_ACTIVE;  // thread
};

struct Kernel {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<KObject*> slots;  // handle value = (index + 1) * 4
    std::vector<size_t> freeSlots;
    std::map<std::string, KObject*> names;
    // Every live object, with or without handles: a mutex whose handles are closed while a thread still waits
    // for it must still be abandoned when its owner ends.
    std::set<KObject*> objects;
};

// Never destroyed: threads may still use the kernel while the process runs its exit handlers.
Kernel& kernel();

// Locks the kernel for a call from the system. If the calling thread has been terminated, it does not return:
// the pthread ends here (see TerminateThread in threads.cpp).
std::unique_lock<std::mutex> enterKernel();
// With the kernel locked: whether TerminateThread has marked the calling thread.
bool threadTerminated();
// Ends the calling pthread if TerminateThread marked it; `lk` is released first.
void exitIfTerminated(std::unique_lock<std::mutex>& lk);

// All with the kernel locked.
KObject* newObject(KType type);
// True (with last error 8 set) when a test made this creation of a kernel object fail.
bool injectedCreationFailure();
void destroyObject(KObject* object);
KObject* lookupHandle(HANDLE h);
HANDLE addHandle(KObject* object);
void unref(KObject* object);
void abandonMutexesOwnedBy(DWORD threadId);

// The calling thread's id, assigned on first use for threads the layer did not create.
DWORD currentThreadId();
// Makes sure the mutexes the calling thread owns are abandoned when it ends, whoever created it.
void watchThreadExit();

// The kernel-object close behind CloseHandle; providers forward handles they do not own here.
BOOL WINAPI closeKernelHandle(HANDLE h);

}  // namespace vlw32
