// The machines the benchmarks run on, and the sub-service started on one of them through its entry point, as the
// host does: natively the linked code's SubServiceControl, under Wine the shipped DLL's through the test host.
#pragma once

#include <memory>
#include <string>

#include "machine/machine.h"
#include "machine/subservice_loader.h"

// Standard IDE channels paired into controllers (at most 64 channels), two disks per channel up to 128 disks. Every
// `ssdEvery`-th disk (0: none) is a solid-state disk with a wear log that the gauge reads on every poll. Every request
// a poll sends (SMART RETURN STATUS, READ LOG EXT) waits delayMs first.
std::string benchMachineText(unsigned disks, unsigned ssdEvery, unsigned delayMs);

// The largest machine: 64 ports, drives 0 to 254. 62 standard channels of four disks (drives 0 to 247), a CSMI
// controller with 32 phys of a disk each on port 62 (three RAID sets, mirrors of two, its volumes drives 248 to
// 250), and an XIDE controller with four members on port 63 (its logical drives 251 to 254), whose option ROM is
// the last place the scan reads.
std::string benchLargestMachineText();

// One CSMI controller on port 0 with `phys` phys, the first `attached` of them with a disk each, and a disk
// "spare" in ataDisks that no phy holds yet, for plugging while the sub-service runs.
std::string benchCsmiMachineText(unsigned phys, unsigned attached);

struct BenchSubService {
    SubServiceControlFn control = nullptr;
    std::unique_ptr<SimMachine> machine;
    HKEY hostKey = nullptr;
};

// What start-up (code 1) cost the host's thread: its CPU time, and the part of it the machine's devices took to
// answer.
struct BenchStartTimes {
    uint64_t cpuNs = 0;
    uint64_t deviceCpuNs = 0;
};

// Installs the machine, gives the host key a "Timeout" of an hour (no timed poll interferes), and starts the
// sub-service. Returns false with a message.
bool benchStart(SubServiceControlFn control, const std::string& machineText, BenchSubService* service,
                std::string* message, BenchStartTimes* times = nullptr);
// Stops the sub-service and uninstalls the machine.
void benchStop(BenchSubService* service);
