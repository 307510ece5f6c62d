// An ATA disk as its commands see it: IDENTIFY DEVICE data built from fields (or given raw), a SMART verdict, and
// general purpose logs for READ LOG EXT. The same disk answers behind a physical drive (the SMART and ATA
// pass-through requests) and behind a CSMI controller's phy (STP pass-through). Thread-safe: a test may change
// the disk while the system's worker sends it commands.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "machine/machine.h"
#include "machine/machine_file.h"

struct SimAtaRegisters;
struct SimAtaOutcome;

// The fields IDENTIFY DEVICE data is built from.
struct SimAtaIdentity {
    std::string model = "SIM ATA DISK";  // at most 40 characters
    std::string serial = "SIM0000001";   // at most 20
    std::string firmware = "1.0";        // at most 8
    uint32_t sectors28 = 0x0FFFFFFF;     // words 60-61
    std::optional<uint64_t> sectors48;   // words 100-103, with the 48-bit feature set; none: not supported
    bool serialTransport = false;        // serial ATA (word 76 speeds, word 222) or parallel (word 93 cable)
    uint16_t sataSpeeds = 0;             // word 76 bits: 0x2 1.5 Gb/s, 0x4 3.0, 0x8 6.0
    bool cable80 = true;                 // parallel only: word 93 bit 13
    uint16_t rotationRate = 0;           // word 217: 0 not reported, 1 solid state, else rpm
    int pioMode = 4;                     // highest PIO mode supported, 0 to 4
    int mwdmaSupported = 2;              // highest multiword DMA mode, -1 none, 0 to 2
    int mwdmaSelected = -1;
    int udmaSupported = 5;  // highest Ultra DMA mode, -1 none, 0 to 6
    int udmaSelected = 5;
};

enum class SimSmartVerdict { good, exceeded, failing };
// The verdicts by the names a machine file and a script give them.
constexpr SimJsonName kSimSmartVerdicts[] = {{"good", uint64_t(SimSmartVerdict::good)},
                                             {"exceeded", uint64_t(SimSmartVerdict::exceeded)},
                                             {"failing", uint64_t(SimSmartVerdict::failing)}};

// A verdict of "failing" is the status request failing: a fault of the disk, which the disk keeps armed in the
// record of the machine that asks it (named "smartVerdict " and the disk's name) while its verdict stays failing.
struct SimSmart {
    SimSmartVerdict verdict = SimSmartVerdict::good;
    uint32_t windowsError = 31;   // failing: the SMART request of a physical drive fails with this
    uint32_t csmiReturnCode = 1;  // failing: the STP pass-through of a CSMI phy answers this
};

struct SimAtaDiskDescription {
    // What the machine's fault record knows the disk by: its name in "ataDisks", or the name a wear log was attached
    // under. Empty (a disk described in place or built in code): the disk makes one of its own ("unnamed disk N").
    // Descriptions copied with a name are one disk to the record.
    std::string name;
    SimAtaIdentity identity;
    std::optional<std::array<uint8_t, 512>> rawIdentify;  // given as is, instead of the fields
    SimSmart smart;
    // General purpose logs by address, each a whole number of 512-byte pages. None described: READ LOG EXT is
    // aborted. Described without address 0: the log directory is built from them.
    std::map<uint8_t, std::vector<uint8_t>> logs;
    // Reply quirks of the SMART driver in front of a physical drive: an IDENTIFY answered with cBufferSize 0 and
    // no data, or claiming more than its 512 bytes.
    bool identifyNoData = false;
    std::optional<uint32_t> identifyClaimedSize;
    // Consulted on every READ LOG EXT before the logs answer it, under the disk's lock: it may change the
    // description (a log that grows between reads) or decide the outcome itself by returning true (a read that
    // fails). Set by the wear log (wear_log_pages.h).
    std::function<bool(const SimAtaRegisters& in, SimAtaDiskDescription& description, SimAtaOutcome& outcome)>
        readLogHook;
};

// An ATA command's input registers; hob are the previous (high-order) bytes of a 48-bit command.
struct SimAtaRegisters {
    uint8_t features = 0, sectorCount = 0, lbaLow = 0, lbaMid = 0, lbaHigh = 0, device = 0, command = 0;
    uint8_t hobFeatures = 0, hobSectorCount = 0, hobLbaLow = 0, hobLbaMid = 0, hobLbaHigh = 0;
};

// What the command did: failed as a request (the SMART verdict "failing"), or ran with output registers and data.
struct SimAtaOutcome {
    bool requestFailed = false;
    uint32_t windowsError = 0;
    uint32_t csmiReturnCode = 0;
    uint8_t status = 0x50;  // DRDY, DSC
    uint8_t error = 0;
    SimAtaRegisters out;  // output registers (lbaMid/lbaHigh carry the SMART verdict)
    uint32_t dataBytes = 0;
};

constexpr uint8_t kSimAtaStatusError = 0x01;
constexpr uint8_t kSimAtaErrorAbort = 0x04;

class SimAtaDisk {
public:
    explicit SimAtaDisk(SimAtaDiskDescription description = {});

    // Runs one command; data (dataLength bytes) receives what a data-in command returns. The faults of the disk in
    // the record of the machine answering the request (simAnsweringMachine) act first.
    SimAtaOutcome execute(const SimAtaRegisters& in, uint8_t* data, uint32_t dataLength);

    void change(const std::function<void(SimAtaDiskDescription&)>& edit);
    SimAtaDiskDescription description() const;
    std::array<uint8_t, 512> identifyData() const;
    // Commands executed, by ATA command code; READ LOG EXT also by log address.
    std::map<uint8_t, unsigned> commandCounts() const;
    std::map<uint8_t, unsigned> logReads() const;

private:
    mutable std::mutex lock_;
    SimAtaDiskDescription description_;
    std::string ownName_;
    std::map<uint8_t, unsigned> commands_;
    std::map<uint8_t, unsigned> logReads_;
};

// IDENTIFY DEVICE data from fields, with the integrity word (signature and checksum) set.
std::array<uint8_t, 512> simBuildIdentify(const SimAtaIdentity& identity);
// The general purpose log directory (log 0) of a set of logs: version 1, then each log's page count.
std::vector<uint8_t> simBuildLogDirectory(const std::map<uint8_t, std::vector<uint8_t>>& logs);

// A disk described in a machine file (docs/machine-file.md, "ataDisks"): fields or raw IDENTIFY data, the SMART
// verdict, logs and quirks. `directory` resolves relative file names.
bool simLoadAtaDisk(const nlohmann::json& value, const std::string& place, const std::string& directory,
                    SimAtaDiskDescription* out, std::string& error);
// A reference to a disk: the name of one in the machine's "ataDisks", or a disk described in place.
bool simLoadAtaDiskReference(const nlohmann::json& value, const std::string& place, const SimMachine& machine,
                             std::shared_ptr<SimAtaDisk>* out, std::string& error);
