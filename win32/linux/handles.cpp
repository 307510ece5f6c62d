// The handle table of kernel objects, and their close.
#include <algorithm>
#include <atomic>

#include "kernel.h"
#include "vlwin32_test.h"

namespace vlw32 {

Kernel& kernel() {
    static Kernel* k = new Kernel;
    return *k;
}

KObject* lookupHandle(HANDLE h) {
    uintptr_t value = reinterpret_cast<uintptr_t>(h);
    if (value == 0 || value % 4 != 0) {
        return nullptr;
    }
    size_t index = value / 4 - 1;
    Kernel& k = kernel();
    return index < k.slots.size() ? k.slots[index] : nullptr;
}

HANDLE addHandle(KObject* object, DWORD access) {
    Kernel& k = kernel();
    size_t index;
    // Lowest free value first, so that handle values stay small as Windows keeps them.
    if (!k.freeSlots.empty()) {
        auto lowest = std::min_element(k.freeSlots.begin(), k.freeSlots.end());
        index = *lowest;
        k.freeSlots.erase(lowest);
    } else {
        index = k.slots.size();
        k.slots.push_back(nullptr);
        k.access.push_back(0);
    }
    k.slots[index] = object;
    k.access[index] = access;
    object->handles++;
    object->refs++;
    return reinterpret_cast<HANDLE>((index + 1) * 4);
}

DWORD handleAccess(HANDLE h) {
    uintptr_t value = reinterpret_cast<uintptr_t>(h);
    if (lookupHandle(h) == nullptr) return 0;
    return kernel().access[value / 4 - 1];
}

KObject* newObject(KType type) {
    KObject* o = new KObject;
    o->type = type;
    kernel().objects.insert(o);
    return o;
}

void destroyObject(KObject* object) {
    kernel().objects.erase(object);
    delete object;
}

void unref(KObject* object) {
    if (--object->refs == 0) {
        destroyObject(object);
    }
}

BOOL WINAPI closeKernelHandle(HANDLE h) {
    // The current-process pseudo handle: closing it is a successful no-op on Windows.
    if (h == INVALID_HANDLE_VALUE) {
        return TRUE;
    }
    std::unique_lock<std::mutex> lk(kernel().lock);
    KObject* object = lookupHandle(h);
    if (object == nullptr) {
        lk.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Kernel& k = kernel();
    size_t index = reinterpret_cast<uintptr_t>(h) / 4 - 1;
    k.slots[index] = nullptr;
    k.freeSlots.push_back(index);
    if (--object->handles == 0 && !object->name.empty()) {
        k.names.erase(object->name);
        object->name.clear();
    }
    unref(object);
    return TRUE;
}

}  // namespace vlw32

namespace {
std::atomic<unsigned> g_creationFailCountdown{0};
std::atomic<unsigned long> g_creationCount{0};
}  // namespace

namespace vlw32 {
bool injectedCreationFailure() {
    g_creationCount.fetch_add(1);
    unsigned n = g_creationFailCountdown.load();
    while (n != 0 && !g_creationFailCountdown.compare_exchange_weak(n, n - 1)) {
    }
    if (n != 1) return false;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
}
}  // namespace vlw32

extern "C" void vlw32FailObjectCreation(unsigned nth) { g_creationFailCountdown.store(nth); }

extern "C" unsigned long vlw32ObjectCreationCount(void) { return g_creationCount.load(); }

extern "C" unsigned vlw32OpenKernelHandles(void) {
    std::lock_guard<std::mutex> lk(vlw32::kernel().lock);
    unsigned open = 0;
    for (const vlw32::KObject* object : vlw32::kernel().slots)
        if (object != nullptr) ++open;
    return open;
}
