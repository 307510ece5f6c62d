// A physical drive "\\.\PhysicalDriveN" as the disk and port drivers answer on it: its SCSI address, and the
// SMART and ATA pass-through requests passed on to the ATA disk behind it. Every request can be made to fail,
// stall or answer given bytes (request_faults.h). Thread-safe.
#pragma once

#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ata/ata_disk_model.h"
#include "machine/machine.h"
#include "machine/request_faults.h"

struct SimPhysicalDriveDescription {
    uint8_t port = 0, pathId = 0, targetId = 0, lun = 0;  // the SCSI address
    uint32_t addressError = 0;                            // non-zero: IOCTL_SCSI_GET_ADDRESS fails with it
    uint32_t openError = 0;                               // non-zero: every open fails with it
    std::shared_ptr<SimAtaDisk> disk;                     // null: no ATA device answers (the SMART requests fail)
    SimRequestFaults faults;
    // The IDE RAID driver of the drive's port: it answers the XIDE request, and the drive is a logical drive,
    // which refuses ATA pass-through.
    std::shared_ptr<SimPassThroughDriver> xide;
};

class SimPhysicalDrive : public SimDevice {
public:
    explicit SimPhysicalDrive(SimPhysicalDriveDescription description);

    DWORD open() override;
    void close() override;
    DWORD deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned) override;

    void change(const std::function<void(SimPhysicalDriveDescription&)>& edit);
    SimPhysicalDriveDescription description() const;
    // The input bytes of the last request of each control code, as the caller sent them.
    std::vector<uint8_t> lastInput(DWORD code) const;
    unsigned openHandles() const;

private:
    DWORD smartReceive(const uint8_t* in, DWORD inLength, uint8_t* out, DWORD outLength, DWORD* returned,
                       const SimPhysicalDriveDescription& d);
    DWORD smartSend(const uint8_t* in, DWORD inLength, uint8_t* out, DWORD outLength, DWORD* returned,
                    const SimPhysicalDriveDescription& d);
    DWORD ataPassThrough(const uint8_t* in, DWORD inLength, uint8_t* out, DWORD outLength, DWORD* returned,
                         const SimPhysicalDriveDescription& d);

    mutable std::mutex lock_;
    SimPhysicalDriveDescription description_;
    std::map<DWORD, std::vector<uint8_t>> lastInputs_;
    unsigned openHandles_ = 0;
};

std::string simPhysicalDrivePath(unsigned number);
std::shared_ptr<SimPhysicalDrive> simAddPhysicalDrive(SimMachine& machine, unsigned number,
                                                      SimPhysicalDriveDescription description);
