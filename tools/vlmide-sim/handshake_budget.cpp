#include "handshake_budget.h"

#include "machine/refresh_delay.h"

std::string handshakeBudgetWarning(SimMachine& machine) {
    SimRefreshDelay delay = simRefreshDelay(machine);
    if (delay.delayMs + kSimMutexWaitMs < kSimHandshakeBudgetMs) return {};
    std::string what = "the devices' delays keep a refresh waiting " + std::to_string(delay.delayMs) + " ms (" +
                       std::to_string(delay.disks) + " disks, of which " + std::to_string(delay.solidStateDisks) +
                       " SSDs, requests one after another; the longest, " + delay.longest + ", waits " +
                       std::to_string(delay.longestMs) + " ms)";
    // One request alone outlasts the handshake: the wake that sends it is held by it, whatever else the machine
    // holds; the host sees 258 for that command and for each one it sends while the request waits.
    if (delay.longestMs >= kSimHandshakeBudgetMs)
        return what + ": a command that refreshes (code 2, or 5 while polling) outlasts the host's 5000 ms handshake, "
                      "held by " + delay.longest + " alone; the host receives 258 for it and for every command it "
                      "sends until that request is answered";
    if (delay.delayMs >= kSimHandshakeBudgetMs)
        return what + ": a command that refreshes (code 2, or 5 while polling) outlasts the host's 5000 ms handshake";
    return what +
           ": with a reader holding the data-set mutex for its 1000 ms, a command that refreshes outlasts "
           "the host's 5000 ms handshake";
}
