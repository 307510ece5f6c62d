// GetTickCount: milliseconds of a monotonic clock, wrapping at 2^32 like the Windows tick count.
#include <time.h>

#include "vlwin32.h"

extern "C" DWORD WINAPI GetTickCount(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<DWORD>(ms);
}
