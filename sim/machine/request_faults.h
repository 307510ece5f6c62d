// A device's per-control-code faults, as a machine file's device lists spell them ("faults" of a physical drive
// or a SCSI adapter) and as tests that build a model in code set them: for a control code, a delay before the
// answer, then a failure with a Windows error, or given reply bytes in place of the model's answer. A machine
// file's lists load into the machine's fault record (fault_record.h); the map stays for models built in code
// and for the XIDE driver's functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "machine/fault_record.h"
#include "vlwin32.h"

struct SimRequestFault {
    uint32_t delayMs = 0;
    uint32_t error = 0;                         // non-zero: the request fails with this Windows error
    std::optional<std::vector<uint8_t>> reply;  // the bytes written to the output buffer; the request succeeds
};

using SimRequestFaults = std::map<DWORD, SimRequestFault>;  // by control code

// Applies the fault for `code`, if any: sleeps its delay, then returns true with *error set when the fault
// decides the answer (an error, or the reply bytes copied into out, at most outLength, with *returned their
// count); false when the model answers as usual.
bool simApplyFault(const SimRequestFaults& faults, DWORD code, void* out, DWORD outLength, DWORD* returned,
                   DWORD* error);

// Sleeps a request's delay, counted in the figures below.
void simSleepForRequest(uint32_t delayMs);

// The delay the fault for `code` gives, 0 without one.
uint64_t simFaultDelayMs(const SimRequestFaults& faults, DWORD code);

// Nanoseconds slept in request delays so far, by every model of the process.
uint64_t simDelayedNanoseconds();
// The delays the delayed requests asked for so far, in nanoseconds: the latency the machine promises, which the
// time actually slept exceeds by however late the machine wakes a sleeper.
uint64_t simNominalDelayNanoseconds();

// The control codes by the names a machine file uses ("SMART_RCV_DRIVE_DATA", "IOCTL_ATA_PASS_THROUGH", ...).
bool simRequestCodeByName(const std::string& name, DWORD* code);
std::string simRequestName(DWORD code);

// A machine file's "faults" array: [{"request": name or number, "delayMs": n, "error": n, "replyHex": "..."}].
// A reply is refused unless its size fits the request (an IDENTIFY reply is 528 bytes, a SMART status 24, an
// address 8, an adapter descriptor at most 32, a pass-through at least 48).
bool simLoadRequestFaults(const nlohmann::json& value, const std::string& place, SimRequestFaults* faults,
                          std::string& error);

// The same list loaded as faults of the machine's record, each matching `device` and its control code, for good.
bool simLoadRequestFaultRecord(const nlohmann::json& value, const std::string& place, const std::string& device,
                               std::vector<SimFault>* faults, std::string& error);
