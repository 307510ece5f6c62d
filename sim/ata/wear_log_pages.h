// The wear log of a simulated solid-state disk: the general purpose log directory and the vendor wear log page
// 0xB6, built from their fields or given as raw pages, with per-log read faults and wear that grows from one read
// of the page to the next. It rides on the ATA disk model's logs and its READ LOG EXT hook.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ata/ata_commands.h"
#include "ata/ata_disk_model.h"

constexpr uint8_t kSimWearLogAddress = 0xB6;

// Page 0xB6: the fields a drive reports.
struct SimWearPageFields {
    bool wornOut = false;                                  // byte 14 bit 3
    uint16_t powerOnHours = 0;                             // bytes 18-19, big-endian
    uint16_t enduranceUsed = 0;                            // bytes 26-27, big-endian, hundredths of a percent
    std::array<uint8_t, 4> signature{'Q', 'X', '0', '3'};  // bytes 64-67
};

// The directory's two words that tell whether the wear log is there.
struct SimLogDirectoryFields {
    uint16_t loggingVersion = 1;  // word 0
    uint16_t wearPages = 1;       // word 0xB6
};

enum class SimLogFault {
    none,
    requestFails,   // the pass-through request fails with the fault's Windows error
    emptyTransfer,  // the request succeeds and transfers nothing
    aborted,        // the drive aborts the command (error register ABRT), transferring nothing
};

struct SimLogFaultDescription {
    SimLogFault kind = SimLogFault::none;
    uint32_t windowsError = 1117;  // ERROR_IO_DEVICE
    bool operator==(const SimLogFaultDescription&) const = default;
};

struct SimWearLog {
    SimLogDirectoryFields directory;
    std::optional<std::vector<uint8_t>> rawDirectory;  // 512 bytes, instead of the fields
    SimWearPageFields page;
    std::optional<std::vector<uint8_t>> rawPage;  // 512 bytes, instead of the fields; it does not grow
    // Added to the page's counters after each read of it (saturating at 0xFFFF), so that wear grows poll by poll.
    uint16_t hoursPerRead = 0;
    uint16_t endurancePerRead = 0;
    // By log address: as described. They act as faults of the machine's record, matched by the disk, READ LOG EXT
    // and the address, named "wearLog DISK log N".
    std::map<uint8_t, SimLogFaultDescription> faults;
};

std::vector<uint8_t> simBuildWearPage(const SimWearPageFields& fields);
std::vector<uint8_t> simBuildWearLogDirectory(const SimLogDirectoryFields& fields);

// The wear log as it stands on a disk: what was described, and the reads of the page so far.
struct SimWearLogState {
    SimWearLog log;
    unsigned pageReads = 0;
    SimMachine* machine = nullptr;  // whose record holds the log's faults
    std::string disk;               // the disk's name there
    // The page as the next read will show it.
    SimWearPageFields currentPage() const;
};

// Gives the disk this wear log: its directory and page in the disk's logs, and the READ LOG EXT hook that asks
// the machine's record for faults and grows the page; the log's faults are armed in the record under the disk's
// name. Returns the state, which stays shared with the disk's hook.
std::shared_ptr<SimWearLogState> simAttachWearLog(SimAtaDiskDescription& disk, const SimWearLog& log,
                                                  SimMachine& machine, const std::string& name);
// The wear log attached to a disk, or null.
std::shared_ptr<SimWearLogState> simWearLogOf(const SimAtaDisk& disk);
// Changes a disk's wear log while the machine runs (a log read starting to fail, a drive flagging wear-out);
// the faults are armed again in the record when the edit changes them. False when the disk has none.
bool simChangeWearLog(SimAtaDisk& disk, const std::function<void(SimWearLog&)>& edit);

// A machine file's "wearLogs" section gives named disks of "ataDisks" their wear log: {"ssd": {...}}, each a
// "wearLog" object (docs/machine-file.md): {"directory": {"loggingVersion", "wearPages"} or
// {"hex"}, "page": {"wornOut", "powerOnHours", "enduranceUsed", "signature"} or {"hex"}, "growth":
// {"hoursPerRead", "endurancePerRead"}, "faults": [{"log": n, "fault": "requestFails"|"emptyTransfer"|"aborted",
// "error": n}]}.
bool simLoadWearLog(const nlohmann::json& value, const std::string& place, SimWearLog* out, std::string& error);
