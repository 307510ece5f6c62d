// An IDE RAID driver ("MegaIDE", "LsiCsb6") as it answers the vendor XIDE request: IOCTL_SCSI_PASS_THROUGH_DIRECT
// with CDB byte 0 = 0xFF and a data buffer starting with "$XIDE$". It is reached through every physical drive on
// its port (the logical drives that Windows sees) and through the port device "\\.\ScsiN:". It answers member
// disks by deviceIndex (IDENTIFY, SMART verdict), the controller's PCI identity, logical drives 0 to 7 with their
// members, and the spare list. It checks every request the way a strict driver would and counts the malformed
// ones, so that tests can assert the system never sends one (docs/xide.md). Thread-safe.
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

#include "ata/ata_disk_model.h"
#include "machine/machine.h"
#include "machine/request_faults.h"

constexpr unsigned kSimXideDevices = 4;
constexpr unsigned kSimXideLogicalDrives = 8;
constexpr uint32_t kSimXideMemberOk = 0;
constexpr uint32_t kSimXideMemberFailed = 1;
constexpr uint32_t kSimXideMemberRebuilding = 14;

// A drive entry of a reply: a member disk by deviceIndex, named by that disk's model and serial unless the entry
// names others (to give a driver's odd spelling, such as leading blanks).
struct SimXideEntry {
    uint8_t device = 0;
    uint32_t state = kSimXideMemberOk;  // member state, function 1 only
    std::optional<std::string> model;
    std::optional<std::string> serial;
};

struct SimXideLogicalDrive {
    uint32_t level = 2;     // 1 RAID 0, 2 RAID 1, 3 RAID 10
    uint32_t stripe = 128;  // as the reply carries it
    uint32_t size = 0;      // as the reply carries it
    uint32_t state = 0;     // 0 ok, 2 degraded, 15 failed
    std::vector<SimXideEntry> members;
    // The reply's member count when set (a driver reporting more members than the reply's 4 entries).
    std::optional<uint32_t> reportedMemberCount;
    // What the reply carries at 32; 0 answers the index while saying that no drive is there.
    uint32_t existsField = 1;
};

struct SimXideControllerInfo {
    bool valid = true;  // false: the reply's status stays as the request left it
    uint8_t pciBus = 0, pciDevice = 0, pciFunction = 0;
    uint32_t pciId = 0x007E1D5Au;  // vendor id low 16 bits, device id high 16 bits
};

struct SimXideDescription {
    std::array<std::shared_ptr<SimAtaDisk>, kSimXideDevices> members;  // by deviceIndex; null: no device there
    SimXideControllerInfo info;
    std::map<uint32_t, SimXideLogicalDrive> logicalDrives;  // by index 0 to 7
    std::vector<SimXideEntry> spares;
    uint32_t spareListMarker = 8;                // what the reply carries at 40; 8: the list is valid
    std::optional<uint32_t> reportedSpareCount;  // the reply's count when set
    // By function number, a delay, then an error: for drivers built in code. A machine file's "faults" and the
    // "xideFailure" change are faults of the machine's record, matched by the controller's port and the function.
    SimRequestFaults faults;
    // Replies given byte for byte, by function number and, for function 1, the logical drive index asked for (0
    // for the other functions): the bytes from offset 28 of the data buffer on, written over it as they stand and
    // instead of the described answer. Tests hold the system's reading of each reply field with them.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> literalReplies;
};

// The data buffer's size a function is asked with; 0 for a function the driver does not know.
DWORD simXideFunctionBytes(DWORD function);

struct SimXideCounters {
    std::map<uint32_t, unsigned> functions;  // well-formed requests by function number, answered or failed
    unsigned malformed = 0;
    std::vector<std::string> malformedReasons;
    // The last well-formed request of each function as the caller sent it: the 56-byte structure (its buffer
    // pointer included) and the data buffer.
    std::map<uint32_t, std::vector<uint8_t>> lastPassThrough;
    std::map<uint32_t, std::vector<uint8_t>> lastBuffer;
};

class SimXideDriver : public SimPassThroughDriver {
public:
    explicit SimXideDriver(SimXideDescription description);

    // One IOCTL_SCSI_PASS_THROUGH_DIRECT, as it arrives on a drive or the port: 0 or the Windows error.
    DWORD request(const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) override;

    void change(const std::function<void(SimXideDescription&)>& edit);
    SimXideDescription description() const;
    SimXideCounters counters() const;
    void resetCounters();

private:
    DWORD malformed(DWORD error, const std::string& reason);

    mutable std::mutex lock_;
    SimXideDescription description_;
    SimXideCounters counters_;
};

// The name text of an entry: the model and serial of the member disk's IDENTIFY data, without leading and
// trailing blanks, unless the entry gives its own.
std::string simXideEntryModel(const SimXideEntry& entry, const SimXideDescription& description);
std::string simXideEntrySerial(const SimXideEntry& entry, const SimXideDescription& description);

// Adds the driver to the machine under its port and puts it behind every physical drive already on that port and
// behind the port device "\\.\ScsiN:" (made when the port has none). Add the drives first.
std::shared_ptr<SimXideDriver> simAddXideDriver(SimMachine& machine, int port, SimXideDescription description);
// The driver on a port, or null.
std::shared_ptr<SimXideDriver> simFindXideDriver(SimMachine& machine, int port);
