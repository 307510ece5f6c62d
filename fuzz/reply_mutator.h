// The harness of the reply fuzzers: the sub-service runs on an example machine whose devices answer as usual, and
// the fuzzer's input then rewrites the replies of chosen requests (bytes, length) before the system reads them.
// An empty input is the example machine as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "machine/machine.h"

// The input, consumed from the front by whichever thread asks (the host's during start-up, then the worker's).
void fuzzSetInput(const uint8_t* data, size_t size);
// Up to n bytes of what is left (fewer at the end), and whether any were left.
bool fuzzTake(size_t n, std::string* bytes);

// Loads examples/NAME (from the source tree) and puts every device of it behind a wrapper that rewrites the
// replies of the given control codes (all codes when empty), for DeviceIoControl and NtDeviceIoControlFile alike.
// The machine is loaded once and reused by every run.
SimMachine* fuzzMachine(const std::string& name, const std::set<uint32_t>& codes);

// The device model behind one of fuzzMachine's wrappers (the device itself when it is none).
std::shared_ptr<SimDevice> fuzzInner(const std::shared_ptr<SimDevice>& device);

// One life of the sub-service on the installed machine: start-up, and, when polling is asked for, start polling
// (hot-plug and a refresh), poll now, then stop. Events are dropped.
void fuzzRunSubService(SimMachine* machine, bool poll);
