#include "handshake_budget.h"

#include "machine/refresh_delay.h"

std::string handshakeBudgetWarning(SimMachine& machine) {
    SimRefreshDelay delay = simRefreshDelay(machine);
    if (delay.delayMs + kSimMutexWaitMs < kSimHandshakeBudgetMs) return {};
    std::string what = "the devices' delays keep a refresh waiting " + std::to_string(delay.delayMs) + " ms (" +
                       std::to_string(delay.disks) + " disks, of which " + std::to_string(delay.solidStateDisks) +
                       " SSDs, requests one after another)";
    if (delay.delayMs >= kSimHandshakeBudgetMs)
        return what + ": a command that refreshes (code 2, or 5 while polling) outlasts the host's 5000 ms handshake";
    return what +
           ": with a reader holding the data-set mutex for its 1000 ms, a command that refreshes outlasts "
           "the host's 5000 ms handshake";
}
