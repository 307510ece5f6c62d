// The physical drive model: the SCSI address and the requests that reach the ATA disk behind the drive.
#include "physical_drive_model.h"

#include <algorithm>
#include <cstring>

#include "device/ata_pass_through_layout.h"
#include "device/device_codes.h"
#include "device/smart_layout.h"
#include "xide_driver.h"

namespace {

constexpr DWORD kErrorIoDevice = 1117;  // ERROR_IO_DEVICE

SimAtaRegisters registersFromIdeRegs(const uint8_t* in) {
    SimAtaRegisters r;
    r.features = in[kSmartInFeatures];
    r.sectorCount = in[kSmartInSectorCount];
    r.lbaLow = in[kSmartInSectorNumber];
    r.lbaMid = in[kSmartInCylLow];
    r.lbaHigh = in[kSmartInCylHigh];
    r.device = in[kSmartInDriveHead];
    r.command = in[kSmartInCommand];
    return r;
}

}  // namespace

SimPhysicalDrive::SimPhysicalDrive(SimPhysicalDriveDescription description) : description_(std::move(description)) {}

DWORD SimPhysicalDrive::open() {
    std::lock_guard<std::mutex> guard(lock_);
    if (description_.openError != 0) return description_.openError;
    ++openHandles_;
    return 0;
}

void SimPhysicalDrive::close() {
    std::lock_guard<std::mutex> guard(lock_);
    if (openHandles_ != 0) --openHandles_;
}

unsigned SimPhysicalDrive::openHandles() const {
    std::lock_guard<std::mutex> guard(lock_);
    return openHandles_;
}

void SimPhysicalDrive::change(const std::function<void(SimPhysicalDriveDescription&)>& edit) {
    std::lock_guard<std::mutex> guard(lock_);
    edit(description_);
}

SimPhysicalDriveDescription SimPhysicalDrive::description() const {
    std::lock_guard<std::mutex> guard(lock_);
    return description_;
}

std::vector<uint8_t> SimPhysicalDrive::lastInput(DWORD code) const {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = lastInputs_.find(code);
    return found == lastInputs_.end() ? std::vector<uint8_t>{} : found->second;
}

DWORD SimPhysicalDrive::deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                                        DWORD* returned) {
    *returned = 0;
    SimPhysicalDriveDescription d;
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto* bytes = static_cast<const uint8_t*>(in);
        lastInputs_[code] = in ? std::vector<uint8_t>(bytes, bytes + inLength) : std::vector<uint8_t>{};
        d = description_;
    }
    // Faults and the disk run without the drive's lock: a delay must not hold up a change.
    DWORD error = 0;
    if (simApplyFault(d.faults, code, out, outLength, returned, &error)) return error;
    auto* o = static_cast<uint8_t*>(out);
    const auto* i = static_cast<const uint8_t*>(in);
    switch (code) {
    case kIoctlScsiGetAddress: {
        if (d.addressError != 0) return d.addressError;
        if (o == nullptr || outLength < 8) return ERROR_INSUFFICIENT_BUFFER;
        const uint8_t address[8] = {8, 0, 0, 0, d.port, d.pathId, d.targetId, d.lun};
        std::memcpy(o, address, sizeof address);
        *returned = 8;
        return 0;
    }
    case kIoctlSmartRcvDriveData: return smartReceive(i, inLength, o, outLength, returned, d);
    case kIoctlSmartSendDriveCommand: return smartSend(i, inLength, o, outLength, returned, d);
    case kIoctlAtaPassThrough:
        if (d.xide) return ERROR_INVALID_FUNCTION;
        return ataPassThrough(i, inLength, o, outLength, returned, d);
    case kIoctlScsiPassThroughDirect:
        if (!d.xide) return ERROR_INVALID_FUNCTION;
        return d.xide->request(in, inLength, out, outLength, returned);
    default: return ERROR_INVALID_FUNCTION;
    }
}

// SMART_RCV_DRIVE_DATA carries data-in commands: IDENTIFY DEVICE here.
DWORD SimPhysicalDrive::smartReceive(const uint8_t* in, DWORD inLength, uint8_t* out, DWORD outLength,
                                     DWORD* returned, const SimPhysicalDriveDescription& d) {
    if (in == nullptr || inLength < kSmartInSize - 1 || out == nullptr) return ERROR_INVALID_PARAMETER;
    if (outLength < kSmartOutData) return ERROR_INSUFFICIENT_BUFFER;
    if (!d.disk) return ERROR_INVALID_FUNCTION;
    SimAtaRegisters r = registersFromIdeRegs(in);
    if (r.command != kAtaCommandIdentifyDevice) return ERROR_INVALID_PARAMETER;
    if (outLength < kSmartIdentifyOutSize) return ERROR_INSUFFICIENT_BUFFER;
    std::memset(out, 0, kSmartOutData);
    SimAtaOutcome outcome = d.disk->execute(r, out + kSmartOutData, outLength - kSmartOutData);
    if (outcome.requestFailed) return outcome.windowsError;
    if (outcome.status & kSimAtaStatusError) return kErrorIoDevice;
    SimAtaDiskDescription disk = d.disk->description();
    uint32_t claimed = kSmartIdentifyDataSize;
    if (disk.identifyNoData) {
        claimed = 0;
        std::memset(out + kSmartOutData, 0, kSmartIdentifyDataSize);
    } else if (disk.identifyClaimedSize) {
        claimed = *disk.identifyClaimedSize;
    }
    smartWrite32(out, kSmartOutBufferSize, claimed);
    *returned = disk.identifyNoData ? kSmartOutData : kSmartIdentifyOutSize;
    return 0;
}

// SMART_SEND_DRIVE_COMMAND carries non-data commands: SMART RETURN STATUS, answered with the output registers.
DWORD SimPhysicalDrive::smartSend(const uint8_t* in, DWORD inLength, uint8_t* out, DWORD outLength,
                                  DWORD* returned, const SimPhysicalDriveDescription& d) {
    if (in == nullptr || inLength < kSmartInSize - 1 || out == nullptr) return ERROR_INVALID_PARAMETER;
    if (outLength < kSmartStatusOutSize) return ERROR_INSUFFICIENT_BUFFER;
    if (!d.disk) return ERROR_INVALID_FUNCTION;
    SimAtaOutcome outcome = d.disk->execute(registersFromIdeRegs(in), nullptr, 0);
    if (outcome.requestFailed) return outcome.windowsError;
    if (outcome.status & kSimAtaStatusError) return ERROR_INVALID_PARAMETER;
    std::memset(out, 0, kSmartStatusOutSize);
    smartWrite32(out, kSmartOutBufferSize, kSmartStatusDataSize);
    uint8_t* regs = out + kSmartOutData;
    regs[0] = outcome.error;
    regs[1] = outcome.out.sectorCount;
    regs[2] = outcome.out.lbaLow;
    regs[3] = outcome.out.lbaMid;
    regs[4] = outcome.out.lbaHigh;
    regs[5] = outcome.out.device;
    regs[6] = outcome.status;
    *returned = kSmartStatusOutSize;
    return 0;
}

// The port driver checks the header's own length and that the data area lies inside the output buffer; an ATA
// error is no request failure: it comes back in the task file, with nothing transferred.
DWORD SimPhysicalDrive::ataPassThrough(const uint8_t* in, DWORD inLength, uint8_t* out, DWORD outLength,
                                       DWORD* returned, const SimPhysicalDriveDescription& d) {
    if (in == nullptr || out == nullptr || inLength < kAtaPtSize || outLength < kAtaPtSize)
        return ERROR_INVALID_PARAMETER;
    if (ataPtRead16(in, kAtaPtLength) != kAtaPtSize) return ERROR_INVALID_PARAMETER;
    if (!d.disk) return ERROR_INVALID_FUNCTION;
    std::vector<uint8_t> header(in, in + kAtaPtSize);
    WORD flags = ataPtRead16(header.data(), kAtaPtFlags);
    DWORD length = ataPtRead32(header.data(), kAtaPtDataTransferLength);
    unsigned long long offset = ataPtRead64(header.data(), kAtaPtDataBufferOffset);
    bool dataIn = (flags & kAtaFlagsDataIn) != 0;
    if (length != 0 && (offset < kAtaPtSize || offset > outLength || length > outLength - offset))
        return ERROR_INVALID_PARAMETER;
    if (out != in) std::memcpy(out, header.data(), kAtaPtSize);
    const uint8_t* task = header.data() + kAtaPtCurrentTaskFile;
    const uint8_t* previous = header.data() + kAtaPtPreviousTaskFile;
    SimAtaRegisters r;
    r.features = task[kAtaTaskFeatures];
    r.sectorCount = task[kAtaTaskSectorCount];
    r.lbaLow = task[kAtaTaskLbaLow];
    r.lbaMid = task[kAtaTaskLbaMid];
    r.lbaHigh = task[kAtaTaskLbaHigh];
    r.device = task[kAtaTaskDevice];
    r.command = task[kAtaTaskCommand];
    if (flags & kAtaFlags48BitCommand) {
        r.hobFeatures = previous[kAtaTaskFeatures];
        r.hobSectorCount = previous[kAtaTaskSectorCount];
        r.hobLbaLow = previous[kAtaTaskLbaLow];
        r.hobLbaMid = previous[kAtaTaskLbaMid];
        r.hobLbaHigh = previous[kAtaTaskLbaHigh];
    }
    uint8_t* data = dataIn && length != 0 ? out + offset : nullptr;
    SimAtaOutcome outcome = d.disk->execute(r, data, dataIn ? length : 0);
    if (outcome.requestFailed) return outcome.windowsError;
    uint8_t* result = out + kAtaPtCurrentTaskFile;
    result[kAtaTaskFeatures] = outcome.error;
    result[kAtaTaskSectorCount] = outcome.out.sectorCount;
    result[kAtaTaskLbaLow] = outcome.out.lbaLow;
    result[kAtaTaskLbaMid] = outcome.out.lbaMid;
    result[kAtaTaskLbaHigh] = outcome.out.lbaHigh;
    result[kAtaTaskDevice] = outcome.out.device;
    result[kAtaTaskCommand] = outcome.status;
    ataPtWrite32(out, kAtaPtDataTransferLength, outcome.dataBytes);
    *returned = static_cast<DWORD>(std::min<unsigned long long>(outLength, kAtaPtSize + (outcome.dataBytes ? offset - kAtaPtSize + outcome.dataBytes : 0)));
    return 0;
}

std::string simPhysicalDrivePath(unsigned number) { return "\\\\.\\PhysicalDrive" + std::to_string(number); }

std::shared_ptr<SimPhysicalDrive> simAddPhysicalDrive(SimMachine& machine, unsigned number,
                                                      SimPhysicalDriveDescription description) {
    auto drive = std::make_shared<SimPhysicalDrive>(std::move(description));
    simAddDevice(machine, simPhysicalDrivePath(number), drive);
    return drive;
}
