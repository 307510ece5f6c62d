// Threads over pthreads: thread handles that become signalled when the thread ends, exit codes, thread ids, and
// an emulation of TerminateThread.
//
// TerminateThread cannot stop a pthread at an arbitrary instruction without leaving the layer's locks and the
// C runtime in an undefined state, so it is emulated: the target is marked terminated, and everything other
// threads can observe happens at once (its handle is signalled with the given exit code, the mutexes it owns are
// abandoned, all waiters are woken). The real pthread keeps running until its next call into a waiting or
// synchronising function of the layer (a wait, Sleep, an event or mutex call, CreateThread, TerminateThread,
// GetExitCodeThread), which ends it with pthread_exit before it can acquire anything. Unlike Windows, the
// unwinding runs the destructors of the thread's frames; a thread that never calls the layer again runs on.
// TerminateThread called from another thread waits a moment for the pthread to reach that call, as Windows has
// the thread gone by the time its caller goes on: the caller may free what the thread was still reading.
#include <atomic>
#include <chrono>
#include <pthread.h>

#include "fault_trace.h"
#include "kernel.h"

namespace vlw32 {
namespace {

std::atomic<DWORD> g_lastThreadId{0};
thread_local DWORD t_id = 0;
// The thread object of a thread made by CreateThread; null for the others (the main thread, std::thread).
thread_local KObject* t_self = nullptr;

DWORD newThreadId() { return g_lastThreadId.fetch_add(1) + 1; }

// Abandons the mutexes of a thread that ends without a thread object of the layer (one the system did not make
// with CreateThread): the ownership rule holds for every thread.
struct ExitWatch {
    bool armed = false;
    ~ExitWatch() {
        if (!armed || t_id == 0) {
            return;
        }
        std::lock_guard<std::mutex> lk(kernel().lock);
        abandonMutexesOwnedBy(t_id);
        kernel().changed.notify_all();
    }
};
thread_local ExitWatch t_exitWatch;

// Kernel locked. The first end wins: a terminated thread keeps the code TerminateThread gave it.
void markFinished(KObject* thread, DWORD exitCode) {
    if (!thread->finished) {
        thread->finished = true;
        thread->exitCode = exitCode;
        abandonMutexesOwnedBy(thread->threadId);
    }
    kernel().changed.notify_all();
}

struct StartBlock {
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    KObject* thread;
};

// Runs on return from the start routine and on pthread_exit (ExitThread, termination), whose forced unwinding
// passes through this frame; that is why neither this nor the start routine may be noexcept.
struct ThreadEnd {
    KObject* thread;
    DWORD exitCode = 0;
    ~ThreadEnd() {
        std::lock_guard<std::mutex> lk(kernel().lock);
        markFinished(thread, exitCode);
        thread->exited = true;
        t_self = nullptr;
        unref(thread);
    }
};

void* threadMain(void* arg) {
    StartBlock block = *static_cast<StartBlock*>(arg);
    delete static_cast<StartBlock*>(arg);
    t_id = block.thread->threadId;
    t_self = block.thread;
    ThreadEnd end{block.thread};
    end.exitCode = block.start(block.parameter);
    return nullptr;
}

}  // namespace

DWORD currentThreadId() {
    if (t_id == 0) {
        t_id = newThreadId();
    }
    return t_id;
}

void watchThreadExit() {
    currentThreadId();
    t_exitWatch.armed = true;
}

bool threadTerminated() { return t_self != nullptr && t_self->terminated; }

void exitIfTerminated(std::unique_lock<std::mutex>& lk) {
    if (threadTerminated()) {
        lk.unlock();
        pthread_exit(nullptr);
    }
}

std::unique_lock<std::mutex> enterKernel() {
    std::unique_lock<std::mutex> lk(kernel().lock);
    exitIfTerminated(lk);
    return lk;
}

void abandonMutexesOwnedBy(DWORD threadId) {
    for (KObject* o : kernel().objects) {
        if (o->type == KType::Mutex && o->owner == threadId) {
            o->owner = 0;
            o->recursion = 0;
            o->abandoned = true;
        }
    }
}

}  // namespace vlw32

using namespace vlw32;

namespace {
constexpr DWORD kCreateSuspended = 0x00000004u;
// How long TerminateThread waits for the target to reach a call of the layer that ends it. A thread held in a
// simulated device's delay does not reach one until the delay is over: the caller goes on without it.
constexpr auto kTerminationWait = std::chrono::milliseconds(500);
}

extern "C" HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                                      LPVOID parameter, DWORD flags, LPDWORD threadId) {
    traceFaultPoint("object", "CreateThread", nullptr);
    if (injectedCreationFailure()) return nullptr;
    std::unique_lock<std::mutex> lk = enterKernel();
    if (start == nullptr) {
        lk.unlock();
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((flags & kCreateSuspended) != 0) {
        lk.unlock();
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    KObject* thread = newObject(KType::Thread);
    thread->threadId = newThreadId();
    thread->refs = 1;  // the running thread's own hold, dropped by ThreadEnd
    StartBlock* block = new StartBlock{start, parameter, thread};

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t pthread;
    int rc = pthread_create(&pthread, &attr, threadMain, block);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete block;
        destroyObject(thread);
        lk.unlock();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The new thread cannot reach its object before this returns: every path to it takes the kernel lock.
    HANDLE h = addHandle(thread);
    if (threadId != nullptr) {
        *threadId = thread->threadId;
    }
    return h;
}

extern "C" void WINAPI ExitThread(DWORD exitCode) {
    {
        std::lock_guard<std::mutex> lk(kernel().lock);
        if (t_self != nullptr) {
            markFinished(t_self, exitCode);
        } else {
            abandonMutexesOwnedBy(currentThreadId());
            kernel().changed.notify_all();
        }
    }
    pthread_exit(nullptr);
}

extern "C" BOOL WINAPI TerminateThread(HANDLE thread, DWORD exitCode) {
    std::unique_lock<std::mutex> lk = enterKernel();
    KObject* o = lookupHandle(thread);
    if (o == nullptr || o->type != KType::Thread) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!o->finished) {
        o->terminated = true;
        markFinished(o, exitCode);
    }
    exitIfTerminated(lk);
    if (o->terminated && !o->exited) {
        ++o->refs;  // the caller may close its handle meanwhile on another thread
        kernel().changed.wait_for(lk, kTerminationWait, [o] { return o->exited; });
        unref(o);
    }
    return TRUE;
}

extern "C" BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    std::unique_lock<std::mutex> lk = enterKernel();
    KObject* o = lookupHandle(thread);
    if (o == nullptr || o->type != KType::Thread) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (exitCode == nullptr) {
        lk.unlock();
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = o->finished ? o->exitCode : STILL_ACTIVE;
    return TRUE;
}

extern "C" DWORD WINAPI GetCurrentThreadId(void) { return currentThreadId(); }
