// The physical drive model: the SCSI address and the requests that reach the ATA disk behind the drive.
#include "drive/physical_drive_model.h"

#include <algorithm>
#include <cstring>

#include "ata/ata_commands.h"
#include "device/device_codes.h"
#include "drive/drive_request_offsets.h"

namespace {

constexpr DWORD kErrorIoDevice = 1117;  // ERROR_IO_DEVICE

SimAtaRegisters registersFromIdeRegs(const uint8_t* in) {
    SimAtaRegisters r;
    r.features = in[kSimSmartInFeatures];
    r.sectorCount = in[kSimSmartInSectorCount];
    r.lbaLow = in[kSimSmartInSectorNumber];
    r.lbaMid = in[kSimSmartInCylLow];
    r.lbaHigh = in[kSimSmartInCylHigh];
    r.device = in[kSimSmartInDriveHead];
    r.command = in[kSimSmartInCommand];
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
DWORD SimPhysicalDrive::smartReceive(const uint8_t* in, DWORD inLength, uint8_t* out, DWORD outLength, DWORD* returned,
                                     const SimPhysicalDriveDescription& d) {
    if (in == nullptr || inLength < kSimSmartInSize - 1 || out == nullptr) return ERROR_INVALID_PARAMETER;
    if (outLength < kSimSmartOutData) return ERROR_INSUFFICIENT_BUFFER;
    if (!d.disk) return ERROR_INVALID_FUNCTION;
    SimAtaRegisters r = registersFromIdeRegs(in);
    if (r.command != kSimAtaCmdIdentifyDevice) return ERROR_INVALID_PARAMETER;
    if (outLength < kSimSmartIdentifyOutSize) return ERROR_INSUFFICIENT_BUFFER;
    std::memset(out, 0, kSimSmartOutData);
    SimAtaOutcome outcome = d.disk->execute(r, out + kSimSmartOutData, outLength - kSimSmartOutData);
    if (outcome.requestFailed) return outcome.windowsError;
    if (outcome.status & kSimAtaStatusError) return kErrorIoDevice;
    SimAtaDiskDescription disk = d.disk->description();
    // The driver reports what the disk transferred: nothing, when the disk answered the command without data.
    uint32_t claimed = outcome.dataBytes;
    if (disk.identifyNoData) {
        claimed = 0;
        std::memset(out + kSimSmartOutData, 0, kSimSmartIdentifyDataSize);
    } else if (disk.identifyClaimedSize) {
        claimed = *disk.identifyClaimedSize;
    }
    writeLe32(out, kSimSmartOutBufferSize, claimed);
    *returned = disk.identifyNoData ? kSimSmartOutData : kSimSmartIdentifyOutSize;
    return 0;
}

// SMART_SEND_DRIVE_COMMAND carries non-data commands: SMART RETURN STATUS, answered with the output registers.
DWORD SimPhysicalDrive::smartSend(const uint8_t* in, DWORD inLength, uint8_t* out, DWORD outLength, DWORD* returned,
                                  const SimPhysicalDriveDescription& d) {
    if (in == nullptr || inLength < kSimSmartInSize - 1 || out == nullptr) return ERROR_INVALID_PARAMETER;
    if (outLength < kSimSmartStatusOutSize) return ERROR_INSUFFICIENT_BUFFER;
    if (!d.disk) return ERROR_INVALID_FUNCTION;
    SimAtaOutcome outcome = d.disk->execute(registersFromIdeRegs(in), nullptr, 0);
    if (outcome.requestFailed) return outcome.windowsError;
    if (outcome.status & kSimAtaStatusError) return ERROR_INVALID_PARAMETER;
    std::memset(out, 0, kSimSmartStatusOutSize);
    writeLe32(out, kSimSmartOutBufferSize, kSimSmartStatusDataSize);
    uint8_t* regs = out + kSimSmartOutData;
    regs[0] = outcome.error;
    regs[1] = outcome.out.sectorCount;
    regs[2] = outcome.out.lbaLow;
    regs[3] = outcome.out.lbaMid;
    regs[4] = outcome.out.lbaHigh;
    regs[5] = outcome.out.device;
    regs[6] = outcome.status;
    *returned = kSimSmartStatusOutSize;
    return 0;
}

// The port driver checks the header's own length and that the data area lies inside the output buffer; an ATA
// error is no request failure: it comes back in the task file, with nothing transferred.
DWORD SimPhysicalDrive::ataPassThrough(const uint8_t* in, DWORD inLength, uint8_t* out, DWORD outLength,
                                       DWORD* returned, const SimPhysicalDriveDescription& d) {
    if (in == nullptr || out == nullptr || inLength < kSimAtaPtSize || outLength < kSimAtaPtSize)
        return ERROR_INVALID_PARAMETER;
    if (readLe16(in, kSimAtaPtLength) != kSimAtaPtSize) return ERROR_INVALID_PARAMETER;
    if (!d.disk) return ERROR_INVALID_FUNCTION;
    std::vector<uint8_t> header(in, in + kSimAtaPtSize);
    WORD flags = readLe16(header.data(), kSimAtaPtFlags);
    DWORD length = readLe32(header.data(), kSimAtaPtDataTransferLength);
    unsigned long long offset = readLe64(header.data(), kSimAtaPtDataBufferOffset);
    bool dataIn = (flags & kSimAtaFlagsDataIn) != 0;
    if (length != 0 && (offset < kSimAtaPtSize || offset > outLength || length > outLength - offset))
        return ERROR_INVALID_PARAMETER;
    if (out != in) std::memcpy(out, header.data(), kSimAtaPtSize);
    const uint8_t* task = header.data() + kSimAtaPtCurrentTaskFile;
    const uint8_t* previous = header.data() + kSimAtaPtPreviousTaskFile;
    SimAtaRegisters r;
    r.features = task[kSimAtaTaskFeatures];
    r.sectorCount = task[kSimAtaTaskSectorCount];
    r.lbaLow = task[kSimAtaTaskLbaLow];
    r.lbaMid = task[kSimAtaTaskLbaMid];
    r.lbaHigh = task[kSimAtaTaskLbaHigh];
    r.device = task[kSimAtaTaskDevice];
    r.command = task[kSimAtaTaskCommand];
    if (flags & kSimAtaFlags48BitCommand) {
        r.hobFeatures = previous[kSimAtaTaskFeatures];
        r.hobSectorCount = previous[kSimAtaTaskSectorCount];
        r.hobLbaLow = previous[kSimAtaTaskLbaLow];
        r.hobLbaMid = previous[kSimAtaTaskLbaMid];
        r.hobLbaHigh = previous[kSimAtaTaskLbaHigh];
    }
    uint8_t* data = dataIn && length != 0 ? out + offset : nullptr;
    SimAtaOutcome outcome = d.disk->execute(r, data, dataIn ? length : 0);
    if (outcome.requestFailed) return outcome.windowsError;
    uint8_t* result = out + kSimAtaPtCurrentTaskFile;
    result[kSimAtaTaskFeatures] = outcome.error;
    result[kSimAtaTaskSectorCount] = outcome.out.sectorCount;
    result[kSimAtaTaskLbaLow] = outcome.out.lbaLow;
    result[kSimAtaTaskLbaMid] = outcome.out.lbaMid;
    result[kSimAtaTaskLbaHigh] = outcome.out.lbaHigh;
    result[kSimAtaTaskDevice] = outcome.out.device;
    result[kSimAtaTaskCommand] = outcome.status;
    writeLe32(out, kSimAtaPtDataTransferLength, outcome.dataBytes);
    *returned = static_cast<DWORD>(std::min<unsigned long long>(
        outLength, kSimAtaPtSize + (outcome.dataBytes ? offset - kSimAtaPtSize + outcome.dataBytes : 0)));
    return 0;
}

std::string simPhysicalDrivePath(unsigned number) { return "\\\\.\\PhysicalDrive" + std::to_string(number); }

std::shared_ptr<SimPhysicalDrive> simAddPhysicalDrive(SimMachine& machine, unsigned number,
                                                      SimPhysicalDriveDescription description) {
    auto drive = std::make_shared<SimPhysicalDrive>(std::move(description));
    simAddDevice(machine, simPhysicalDrivePath(number), drive);
    return drive;
}
