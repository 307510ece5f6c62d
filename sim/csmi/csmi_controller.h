// A CSMI-SAS controller as its miniport driver answers on "\\.\ScsiN:": driver information, controller
// configuration and status, RAID sets, phys, and STP pass-through to the ATA device behind each phy. It checks
// every request header the way a strict driver would and counts the malformed ones, so tests can assert that the
// system never sends one. Requests can be made to fail with a Windows error or a CSMI return code, per control code.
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

struct SimCsmiDriverInfo {
    std::string name = "simcsmi";
    std::string description = "Simulated CSMI controller";
    std::array<uint16_t, 4> revision{1, 0, 0, 0};  // major, minor, build, release
    std::array<uint16_t, 2> csmiRevision{0, 81};   // major, minor
};

struct SimCsmiConfig {
    uint32_t baseIoAddress = 0;
    uint64_t baseMemoryAddress = 0;
    uint32_t boardId = 0;
    uint16_t slotNumber = 0xFFFF;
    uint8_t controllerClass = 5;
    uint8_t ioBusType = 3;  // PCI
    uint8_t pciBus = 0;
    uint8_t pciDevice = 0;
    uint8_t pciFunction = 0;
    // Written as is, at most 81 bytes; a text of 81 characters therefore has no terminator, as some drivers send.
    std::string serialNumber;
    std::array<uint16_t, 4> revision{};      // major, minor, build, release
    std::array<uint16_t, 4> biosRevision{};  // major, minor, build, release
    uint32_t controllerFlags = 0;
};

struct SimCsmiStatus {
    uint32_t status = 1;  // good
    uint32_t offlineReason = 0;
};

// What an STP pass-through request asks of the device behind a phy.
struct SimStpCommand {
    uint8_t phyIdentifier = 0;
    uint8_t portIdentifier = 0;
    uint8_t connectionRate = 0;
    std::array<uint8_t, 8> destinationSasAddress{};
    std::array<uint8_t, 20> commandFis{};
    uint32_t flags = 0;
};

// What the device answered. A non-zero csmiReturnCode becomes the header's ReturnCode and nothing else is written.
struct SimStpReply {
    uint32_t csmiReturnCode = 0;
    uint8_t connectionStatus = 0;
    std::array<uint8_t, 20> statusFis{};
    uint32_t dataBytes = 0;  // bounded by the request's data length
};

// The ATA device behind a phy: it reads the command FIS and reads or fills the request's data area in place
// (dataLength bytes at data, null when the request carries none). Called without the controller's lock held.
using SimStpResponder = std::function<SimStpReply(const SimStpCommand& command, uint8_t* data, uint32_t dataLength)>;

class SimAtaDisk;
// The STP pass-through responder through which a CSMI phy reaches an ATA disk (for SimCsmiPhy::ata).
SimStpResponder simAtaDiskStpResponder(std::shared_ptr<SimAtaDisk> disk);

struct SimCsmiPhy {
    uint8_t portIdentifier = 0;
    uint8_t negotiatedLinkRate = 0x09;  // 3.0 Gb/s
    uint8_t changeCount = 0;
    uint8_t deviceType = 0x00;  // attached: 0 none, 0x10 end device, 0x20/0x30 expanders
    uint8_t initiatorProtocols = 0;
    uint8_t targetProtocols = 0;
    std::array<uint8_t, 8> sasAddress{};  // attached, as the bytes of the reply
    uint8_t phyIdentifier = 0;            // attached device's phy
    SimStpResponder ata;                  // empty: no ATA device answers on this phy
};

// A drive entry's texts are written as drivers copy them from the disk's IDENTIFY data: blank-padded to the
// field's width (40, 8 and 40 bytes), with no terminator.
struct SimCsmiRaidDrive {
    std::string model;
    std::string firmware;
    std::string serialNumber;
    // The bytes of the reply; none: the address the driver gives the drive's place (simCsmiRaidDriveSasAddress).
    std::optional<std::array<uint8_t, 8>> sasAddress;
    uint8_t status = 0;  // 0 ok, 1 rebuilding, 2 failed, 3 degraded, 4 offline, 5 queued for rebuild
    uint8_t usage = 1;   // 0 not used, 1 member, 2 spare, 3 active spare
};

struct SimCsmiRaidSet {
    uint32_t index = 0;  // uRaidSetIndex it answers at; indexes between sets answer 1000 (out of range)
    // A bDriveCount code answered instead of the drives (0xF1 too big, 0xF2 suppressed): the driver then writes the
    // fixed part alone and leaves the caller's entry area as it was.
    std::optional<uint8_t> driveCountCode;
    uint32_t capacityMb = 0;
    uint32_t stripeSizeKb = 0;
    uint8_t raidType = 0;
    uint8_t status = 0;
    uint8_t information = 0;
    std::vector<SimCsmiRaidDrive> drives;
};

struct SimCsmiRaid {
    uint32_t maxDrivesPerSet = 8;
    uint32_t maxRaidSets = 4;
    uint8_t maxRaidTypes = 0;
    std::optional<uint32_t> reportedSetCount;  // uNumRaidSets when set; else the sets listed
    std::vector<SimCsmiRaidSet> sets;          // ascending by index, no index twice
};

// A request that fails: with a Windows error (DeviceIoControl answers FALSE) when windowsError is not 0, else with
// the CSMI return code in the header.
struct SimCsmiFailure {
    uint32_t windowsError = 0;
    uint32_t csmiReturnCode = 0;
};

struct SimCsmiDescription {
    SimCsmiDriverInfo driverInfo;
    SimCsmiConfig config;
    SimCsmiStatus status;
    std::vector<SimCsmiPhy> phys;
    // bNumberOfPhys when set (drivers have reported more than the 32 entries the reply holds); else the phys listed.
    std::optional<uint8_t> reportedPhyCount;
    SimCsmiRaid raid;
    std::map<uint32_t, SimCsmiFailure> failures;  // by control code
    uint32_t openError = 0;                       // a non-zero Windows error fails every open
    // The bus type the port driver tells IOCTL_STORAGE_QUERY_PROPERTY (8, BusTypeRAID, for most RAID drivers);
    // none: the query fails with ERROR_INVALID_FUNCTION.
    std::optional<uint8_t> adapterBusType;
};

struct SimCsmiCounters {
    unsigned opens = 0;
    unsigned closes = 0;
    std::map<uint32_t, unsigned> requests;  // answered or failed, by control code
    unsigned malformed = 0;
    std::vector<std::string> malformedReasons;
    std::vector<uint8_t> lastHeader;  // the 28 header bytes of the last request, as the caller sent them
    // Every byte of the last request of each control code, as the caller sent it: what a driver would see of the
    // caller's memory beyond the fields it sets.
    std::map<uint32_t, std::vector<uint8_t>> lastRequestBytes;
    uint32_t lastSize = 0;
};

class SimCsmiController : public SimDevice {
public:
    explicit SimCsmiController(SimCsmiDescription description);

    DWORD open() override;
    void close() override;
    DWORD deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned) override;

    // Changes the controller while the machine runs (a phy losing its disk, a request starting to fail).
    void change(const std::function<void(SimCsmiDescription&)>& edit);
    SimCsmiDescription description() const;
    SimCsmiCounters counters() const;
    void resetCounters();

private:
    DWORD answer(uint8_t* buffer, uint32_t size, uint32_t controlCode, std::unique_lock<std::mutex>& lock);
    std::string checkRequest(const uint8_t* buffer, uint32_t size, uint32_t controlCode) const;
    void answerStp(uint8_t* buffer, std::unique_lock<std::mutex>& lock);

    mutable std::mutex lock_;
    SimCsmiDescription description_;
    SimCsmiCounters counters_;
};

// The path a controller on SCSI port `port` answers under.
std::string simCsmiPortPath(int port);
// Adds the controller under its port's path and a "Scsi Port N" hardware-map entry with the driver's name.
std::shared_ptr<SimCsmiController> simAddCsmiController(SimMachine& machine, int port, SimCsmiDescription description,
                                                        const char* driverName);

// One RAID set as the machine file and the scripts describe it (docs/csmi.md); `index` is taken when the value
// names none.
bool simLoadCsmiRaidSet(const nlohmann::json& value, const std::string& place, uint32_t index, SimCsmiRaidSet* out,
                        std::string& error);
// The set answering at index, or null.
SimCsmiRaidSet* simFindCsmiRaidSet(SimCsmiRaid& raid, uint32_t index);
// The SAS address answered for the drive at `position` of the set at `setIndex` when its description gives none:
// drivers address the SATA disks behind them by addresses of their own, and none of them is zero.
std::array<uint8_t, 8> simCsmiRaidDriveSasAddress(uint32_t setIndex, size_t position);

// The machine file's "csmiControllers" section (docs/csmi.md). On a mistake, returns false with an error that
// names the place ("csmiControllers[0].phys[3].deviceType: ...") and leaves the machine unchanged.
bool simLoadCsmiControllers(const nlohmann::json& section, SimMachine& machine, std::string& error);
