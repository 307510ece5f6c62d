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

// An allow entry of a DACL: a SID in its string form and the rights it grants, generic rights already mapped to
// the object's own.
struct KAce {
    std::string sid;
    DWORD mask = 0;
};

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

    // Security, as the descriptor given at creation (or the creator's default) left it. ownerSid is a SID string,
    // empty for none; without a DACL everyone is granted everything.
    std::string ownerSid;
    bool hasDacl = false;
    std::vector<KAce> dacl;

    DWORD threadId = 0;             // thread
    bool finished = false;          // thread: the handle is signalled
    bool terminated = false;        // thread: TerminateThread was called; the pthread must stop at its next call
    bool exited = false;            // thread: the pthread has left its start routine (or was ended there)
    DWORD exitCode = STILL_ACTIVE;  // thread
};

struct Kernel {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<KObject*> slots;  // handle value = (index + 1) * 4
    std::vector<DWORD> access;    // the rights each handle was opened with, mapped to the object's own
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
HANDLE addHandle(KObject* object, DWORD access = 0x001F0FFFu);
DWORD handleAccess(HANDLE h);
void unref(KObject* object);
void abandonMutexesOwnedBy(DWORD threadId);

// Security (security.cpp), with the kernel locked. Generic rights in `access` become the type's own rights.
DWORD mapGenericRights(KType type, DWORD access);
// Sets the owner and DACL of a new object from its creator's attributes (null: the account's default). False, with
// the last error set, when the descriptor is not one the layer knows or names an owner the account may not set.
bool applyCreationSecurity(KObject* fresh, const SECURITY_ATTRIBUTES* attributes);
// Whether the process's account is granted `access` (already mapped) on the object.
bool accessGranted(const KObject* object, DWORD access);
// Every right of the type: what a create asks for when it opens an existing object.
DWORD allAccess(KType type);

// The calling thread's id, assigned on first use for threads the layer did not create.
DWORD currentThreadId();
// Makes sure the mutexes the calling thread owns are abandoned when it ends, whoever created it.
void watchThreadExit();

// The kernel-object close behind CloseHandle; providers forward handles they do not own here.
BOOL WINAPI closeKernelHandle(HANDLE h);

}  // namespace vlw32
