// Events, mutexes, waits and Sleep.
#include <chrono>
#include <cstring>
#include <sched.h>

#include "fault_trace.h"
#include "kernel.h"

namespace vlw32 {
namespace {

// One session holds every object, so the "Global\" and "Local\" prefixes name the same object as no prefix,
// as for a service on Windows.
std::string objectName(LPCSTR name) {
    std::string n = name;
    for (const char* prefix : {"Global\\", "Local\\"}) {
        std::string p = prefix;
        if (n.compare(0, p.size(), p) == 0) {
            return n.substr(p.size());
        }
    }
    return n;
}

// Creates `fresh` under `name`, or opens the object already there. Last error: 0 when created, 183 when opened,
// 6 when the name belongs to an object of another type, 5 when the existing object's DACL does not grant the
// account every right (what a create asks for). The attributes' descriptor applies only to an object made here.
// Takes ownership of `fresh`.
HANDLE createOrOpen(KObject* fresh, LPCSTR name, const SECURITY_ATTRIBUTES* attributes) {
    Kernel& k = kernel();
    bool named = name != nullptr && *name != '\0';
    std::string key = named ? objectName(name) : std::string();
    auto found = named ? k.names.find(key) : k.names.end();
    if (found != k.names.end()) {
        KType wanted = fresh->type;
        destroyObject(fresh);
        if (found->second->type != wanted) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        if (!accessGranted(found->second, allAccess(wanted))) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        HANDLE h = addHandle(found->second, allAccess(wanted));
        SetLastError(ERROR_ALREADY_EXISTS);
        return h;
    }
    if (!applyCreationSecurity(fresh, attributes)) {
        DWORD error = GetLastError();
        destroyObject(fresh);
        SetLastError(error);
        return nullptr;
    }
    if (!named) {
        HANDLE h = addHandle(fresh, allAccess(fresh->type));
        SetLastError(0);
        return h;
    }
    fresh->name = key;
    k.names[key] = fresh;
    HANDLE h = addHandle(fresh, allAccess(fresh->type));
    SetLastError(0);
    return h;
}

HANDLE openNamed(KType type, LPCSTR name, DWORD access) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Kernel& k = kernel();
    auto found = k.names.find(objectName(name));
    if (found == k.names.end()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (found->second->type != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    DWORD mapped = mapGenericRights(type, access);
    if (!accessGranted(found->second, mapped)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return addHandle(found->second, mapped);
}

bool isSignalled(const KObject* o, DWORD self) {
    switch (o->type) {
        case KType::Event: return o->signalled;
        case KType::Mutex: return o->owner == 0 || o->owner == self;
        case KType::Thread: return o->finished;
    }
    return false;
}

// Takes what a satisfied wait takes; returns true when the acquired mutex had been abandoned.
bool acquire(KObject* o, DWORD self) {
    if (o->type == KType::Event && !o->manualReset) {
        o->signalled = false;
    } else if (o->type == KType::Mutex) {
        watchThreadExit();
        if (o->owner == self) {
            o->recursion++;
        } else {
            o->owner = self;
            o->recursion = 1;
        }
        bool wasAbandoned = o->abandoned;
        o->abandoned = false;
        return wasAbandoned;
    }
    return false;
}

// Returns WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i, or WAIT_TIMEOUT when nothing is satisfied now.
DWORD trySatisfy(const std::vector<KObject*>& objects, bool waitAll, DWORD self) {
    if (!waitAll) {
        for (size_t i = 0; i < objects.size(); ++i) {
            if (isSignalled(objects[i], self)) {
                return (acquire(objects[i], self) ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + static_cast<DWORD>(i);
            }
        }
        return WAIT_TIMEOUT;
    }
    for (KObject* o : objects) {
        if (!isSignalled(o, self)) {
            return WAIT_TIMEOUT;
        }
    }
    DWORD result = WAIT_OBJECT_0;
    bool anyAbandoned = false;
    for (size_t i = 0; i < objects.size(); ++i) {
        if (acquire(objects[i], self) && !anyAbandoned) {
            anyAbandoned = true;
            result = WAIT_ABANDONED_0 + static_cast<DWORD>(i);
        }
    }
    return result;
}

DWORD waitFor(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::unique_lock<std::mutex> lk = enterKernel();
    Kernel& k = kernel();
    std::vector<KObject*> objects;
    for (DWORD i = 0; i < count; ++i) {
        KObject* o = lookupHandle(handles[i]);
        if (o == nullptr) {
            lk.unlock();
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        objects.push_back(o);
    }
    // Held so that a handle closed by another thread during the wait does not free the object under us.
    for (KObject* o : objects) {
        o->refs++;
    }
    auto release = [&]() {
        for (KObject* o : objects) {
            unref(o);
        }
    };
    DWORD self = currentThreadId();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        DWORD result = trySatisfy(objects, waitAll, self);
        if (result != WAIT_TIMEOUT) {
            release();
            k.changed.notify_all();
            return result;
        }
        if (milliseconds == 0) {
            release();
            return WAIT_TIMEOUT;
        }
        if (milliseconds == INFINITE) {
            k.changed.wait(lk);
        } else if (k.changed.wait_until(lk, deadline) == std::cv_status::timeout) {
            result = trySatisfy(objects, waitAll, self);
            release();
            if (result != WAIT_TIMEOUT) {
                k.changed.notify_all();
            }
            return result;
        }
        // A thread terminated while it waited stops here, never acquiring anything afterwards.
        if (threadTerminated()) {
            release();
            exitIfTerminated(lk);
        }
    }
}

}  // namespace
}  // namespace vlw32

using namespace vlw32;

extern "C" HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                      LPCSTR name) {
    traceFaultPoint("object", "CreateEventA", name != nullptr ? name : "");
    if (injectedCreationFailure()) return nullptr;
    std::unique_lock<std::mutex> lk = enterKernel();
    KObject* fresh = newObject(KType::Event);
    fresh->manualReset = manualReset != FALSE;
    fresh->signalled = initialState != FALSE;
    return createOrOpen(fresh, name, attributes);
}

extern "C" HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
    std::unique_lock<std::mutex> lk = enterKernel();
    return openNamed(KType::Event, name, access);
}

namespace {
BOOL setEventState(HANDLE event, bool signalled) {
    std::unique_lock<std::mutex> lk = enterKernel();
    KObject* o = lookupHandle(event);
    if (o == nullptr || o->type != KType::Event) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    o->signalled = signalled;
    if (signalled) {
        kernel().changed.notify_all();
    }
    return TRUE;
}
}  // namespace

extern "C" NTSTATUS NTAPI NtQueryEvent(HANDLE event, int informationClass, PVOID information, ULONG length,
                                       ULONG* returned) {
    std::unique_lock<std::mutex> lk = enterKernel();
    KObject* o = lookupHandle(event);
    if (o == nullptr) return STATUS_INVALID_HANDLE;
    if (o->type != KType::Event) return STATUS_OBJECT_TYPE_MISMATCH;
    if ((handleAccess(event) & EVENT_QUERY_STATE) == 0) return STATUS_ACCESS_DENIED;
    if (informationClass != kEventBasicInformation) return static_cast<NTSTATUS>(0xC0000003u);  // invalid class
    if (information == nullptr || length < sizeof(VlEventBasicInformation))
        return static_cast<NTSTATUS>(0xC0000004u);  // info length mismatch
    VlEventBasicInformation info{o->manualReset ? kEventTypeManualReset : kEventTypeAutoReset, o->signalled ? 1 : 0};
    std::memcpy(information, &info, sizeof info);
    if (returned != nullptr) *returned = sizeof info;
    return STATUS_SUCCESS;
}

extern "C" BOOL WINAPI SetEvent(HANDLE event) {
    if (injectedHandleFailure("SetEvent", event)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return setEventState(event, true);
}

extern "C" BOOL WINAPI ResetEvent(HANDLE event) { return setEventState(event, false); }

extern "C" HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
    traceFaultPoint("object", "CreateMutexA", name != nullptr ? name : "");
    if (injectedCreationFailure()) return nullptr;
    std::unique_lock<std::mutex> lk = enterKernel();
    KObject* fresh = newObject(KType::Mutex);
    bool named = name != nullptr && *name != '\0';
    bool exists = named && kernel().names.count(objectName(name)) != 0;
    // An existing mutex keeps its owner: the initial-owner request applies only to a mutex made here.
    if (initialOwner && !exists) {
        watchThreadExit();
        fresh->owner = currentThreadId();
        fresh->recursion = 1;
    }
    return createOrOpen(fresh, name, attributes);
}

extern "C" HANDLE WINAPI OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
    std::unique_lock<std::mutex> lk = enterKernel();
    return openNamed(KType::Mutex, name, access);
}

extern "C" BOOL WINAPI ReleaseMutex(HANDLE mutex) {
    std::unique_lock<std::mutex> lk = enterKernel();
    KObject* o = lookupHandle(mutex);
    if (o == nullptr || o->type != KType::Mutex) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (o->owner != currentThreadId()) {
        lk.unlock();
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    if (--o->recursion == 0) {
        o->owner = 0;
        kernel().changed.notify_all();
    }
    return TRUE;
}

extern "C" DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    if (injectedHandleFailure("WaitForSingleObject", object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return waitFor(1, &object, false, milliseconds);
}

extern "C" DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds) {
    return waitFor(count, objects, waitAll != FALSE, milliseconds);
}

extern "C" void WINAPI Sleep(DWORD milliseconds) {
    std::unique_lock<std::mutex> lk = enterKernel();
    if (milliseconds == 0) {
        lk.unlock();
        sched_yield();
        return;
    }
    // Sleeps on the kernel's condition variable rather than the clock alone, so that TerminateThread can end a
    // sleeping thread.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (milliseconds == INFINITE) {
            kernel().changed.wait(lk);
        } else if (kernel().changed.wait_until(lk, deadline) == std::cv_status::timeout) {
            return;
        }
        exitIfTerminated(lk);
    }
}
