// The trace of fault points: while it runs, every heap allocation, kernel-object creation and registry call that
// a failure could be injected into is written down in order, so that a sweep knows what its Nth point of a kind
// is ("heap 187", "object CreateMutexA VelmarTelvaneIDEDataSetMutex", "registry RegCreateKeyExA
// VelmarStorage\Ide\AtaDisk"), and the handle calls that can be made to fail one by one (SetEvent,
// WaitForSingleObject, CloseHandle).
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "fault_trace.h"
#include "kernel.h"
#include "vlwin32.h"
#include "vlwin32_test.h"

namespace {
std::atomic<bool> g_tracing{false};
std::mutex g_traceLock;
std::string g_trace;

struct HandleFault {
    std::atomic<unsigned> countdown{0};
};
HandleFault g_handleFaults[3];  // SetEvent, WaitForSingleObject, CloseHandle
std::atomic<unsigned long> g_handleCalls[3];
// What the last injected handle failure hit: the host's and the worker's calls of one function interleave by the
// scheduler's whim, so a sweep tells them apart by the object, not by the call's number.
std::atomic<const char*> g_injectedOn{""};

const char* objectKind(HANDLE object) {
    std::unique_lock<std::mutex> lk = vlw32::enterKernel();
    const vlw32::KObject* o = vlw32::lookupHandle(object);
    if (o == nullptr) return "other";
    switch (o->type) {
        case vlw32::KType::Event: return "event";
        case vlw32::KType::Mutex: return "mutex";
        case vlw32::KType::Thread: return "thread";
    }
    return "other";
}

int handleFunction(const char* function) {
    if (std::strcmp(function, "SetEvent") == 0) return 0;
    if (std::strcmp(function, "WaitForSingleObject") == 0) return 1;
    if (std::strcmp(function, "CloseHandle") == 0) return 2;
    return -1;
}
}  // namespace

namespace vlw32 {
void traceFaultPoint(const char* kind, const char* what, const char* name) {
    if (!g_tracing.load()) return;
    std::lock_guard<std::mutex> lk(g_traceLock);
    g_trace += kind;
    g_trace += ' ';
    g_trace += what;
    if (name != nullptr) {
        g_trace += ' ';
        g_trace += *name != '\0' ? name : "-";
    }
    g_trace += '\n';
}

void traceAllocation(unsigned long bytes) {
    if (!g_tracing.load()) return;
    char size[24];
    std::snprintf(size, sizeof size, "%lu", bytes);
    traceFaultPoint("heap", size, nullptr);
}

bool injectedHandleFailure(const char* function, HANDLE object) {
    int f = handleFunction(function);
    if (f < 0) return false;
    g_handleCalls[f].fetch_add(1);
    unsigned left = g_handleFaults[f].countdown.load();
    while (left != 0 && !g_handleFaults[f].countdown.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 1) return false;
    g_injectedOn.store(objectKind(object));
    return true;
}
}  // namespace vlw32

extern "C" void vlw32TraceFaultPoints(int on) {
    std::lock_guard<std::mutex> lk(g_traceLock);
    g_trace.clear();
    g_tracing.store(on != 0);
}

extern "C" unsigned long vlw32FaultPointTrace(char* text, unsigned long size) {
    std::lock_guard<std::mutex> lk(g_traceLock);
    if (text != nullptr && size != 0) {
        unsigned long n = g_trace.size() < size - 1 ? g_trace.size() : size - 1;
        std::memcpy(text, g_trace.data(), n);
        text[n] = '\0';
    }
    return g_trace.size() + 1;
}

extern "C" void vlw32FailHandleCall(const char* function, unsigned nth) {
    int f = handleFunction(function);
    if (f >= 0) g_handleFaults[f].countdown.store(nth);
    if (nth != 0) g_injectedOn.store("");
}

extern "C" const char* vlw32InjectedHandleObject(void) { return g_injectedOn.load(); }

extern "C" unsigned long vlw32HandleCallCount(const char* function) {
    int f = handleFunction(function);
    return f >= 0 ? g_handleCalls[f].load() : 0;
}
