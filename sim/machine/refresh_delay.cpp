#include "machine/refresh_delay.h"

#include "machine/device_kinds.h"

SimRefreshDelay simRefreshDelay(SimMachine& machine) {
    SimRefreshDelay total;
    std::vector<SimRefreshDelayFn> kinds;
    {
        std::lock_guard<std::mutex> guard(simDeviceKindsLock());
        kinds = simDeviceKinds().refreshDelays;
    }
    std::lock_guard<std::mutex> hold(machine.stateLock);
    for (SimRefreshDelayFn add : kinds) add(machine, total);
    return total;
}

void simAddRequestDelay(SimRefreshDelay& total, uint64_t delayMs, const std::string& what) {
    total.delayMs += delayMs;
    if (delayMs > total.longestMs) {
        total.longestMs = delayMs;
        total.longest = what;
    }
}
