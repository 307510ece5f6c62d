// How long the devices of a machine keep one refresh waiting: the delays its request faults give the requests a
// refresh sends, which go out one after another. Each physical drive with an ATA disk is asked for its SMART
// status; a solid-state disk (IDENTIFY word 217 is 1) also for its log directory and, at worst on every poll, its
// wear page. An XIDE controller is asked each member's SMART verdict, its spare list and logical drives 0 to 7,
// all through its first physical drive. Drives the sub-service does not manage are counted too, so the figure
// errs on the long side. Each device kind reckons its own share (device_kinds.h).
#pragma once

#include <cstdint>
#include <string>

#include "machine/machine.h"

struct SimRefreshDelay {
    uint64_t delayMs = 0;
    unsigned disks = 0;
    unsigned solidStateDisks = 0;
    // The one request that waits longest, and what it is ("SMART_SEND_DRIVE_COMMAND (SMART RETURN STATUS) to
    // \\.\PhysicalDrive3"): a wake that sends it is held that long by it alone.
    uint64_t longestMs = 0;
    std::string longest;
};

// Adds one request's delay to the refresh's, keeping the longest and what it is.
void simAddRequestDelay(SimRefreshDelay& total, uint64_t delayMs, const std::string& what);

SimRefreshDelay simRefreshDelay(SimMachine& machine);

// The host gives a command 5000 ms; a reader of the data set may hold the mutex for the 1000 ms the worker waits.
constexpr uint64_t kSimHandshakeBudgetMs = 5000;
constexpr uint64_t kSimMutexWaitMs = 1000;
