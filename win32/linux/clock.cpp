// GetTickCount: milliseconds of a monotonic clock, wrapping at 2^32 like the Windows tick count.
#include <time.h>

#include "vlwin32.h"

extern "C" DWORD WINAPI GetTickCount(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);
}

// GetSystemTimeAsFileTime: the wall clock in 100 ns ticks since 1601, UTC, as the registry's last write times.
extern "C" void WINAPI GetSystemTimeAsFileTime(PFILETIME systemTime) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t ticks = static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100u +
                     116444736000000000ull;
    systemTime->dwLowDateTime = static_cast<DWORD>(ticks);
    systemTime->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}
