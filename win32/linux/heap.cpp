// The process heap: zero-filled blocks from the C allocator, with a countdown that makes one chosen allocation
// fail so that tests can walk every out-of-memory path of the system code.
#include <atomic>
#include <cstdlib>

#include "fault_trace.h"
#include "vlwin32.h"
#include "vlwin32_test.h"

namespace {
std::atomic<unsigned> g_failCountdown{0};
std::atomic<unsigned long> g_allocationCount{0};
std::atomic<long> g_liveBlocks{0};
// Only its address matters: HeapAlloc accepts the one heap the subset has.
char g_processHeap;

// True when this call is the one armed to fail; the countdown is shared by all threads.
bool takeInjectedFailure() {
    unsigned left = g_failCountdown.load();
    while (left != 0 && !g_failCountdown.compare_exchange_weak(left, left - 1)) {
    }
    return left == 1;
}
}  // namespace

extern "C" HANDLE WINAPI GetProcessHeap(void) { return &g_processHeap; }

extern "C" LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    g_allocationCount.fetch_add(1);
    vlw32::traceAllocation(static_cast<unsigned long>(bytes));
    if (takeInjectedFailure()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Always zero-filled: code that forgets HEAP_ZERO_MEMORY then behaves the same on every run, and a zero-byte
    // request still yields a distinct block, as Windows gives.
    void* block = std::calloc(1, bytes != 0 ? bytes : 1);
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    g_liveBlocks.fetch_add(1);
    return block;
}

extern "C" BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID block) {
    if (block == nullptr) {
        return TRUE;
    }
    std::free(block);
    g_liveBlocks.fetch_sub(1);
    return TRUE;
}

extern "C" void vlw32FailAllocation(unsigned nth) { g_failCountdown.store(nth); }

extern "C" unsigned long vlw32AllocationCount(void) { return g_allocationCount.load(); }

extern "C" long vlw32LiveBlocks(void) { return g_liveBlocks.load(); }
