#include <array>

#include "ata/ata_commands.h"
#include "ata/ata_identify_words.h"
#include "device/device_codes.h"
#include "drive/drive_kind.h"
#include "drive/drive_request_offsets.h"
#include "drive/physical_drive_model.h"

namespace {

// Each physical drive with an ATA disk is asked for its SMART status; a solid-state disk (IDENTIFY word 217 is 1)
// also for its log directory and, at worst on every poll, its wear page.
void addRefreshDelay(SimMachine& machine, SimRefreshDelay& total) {
    for (const auto& [path, device] : machine.devices) {
        auto drive = std::dynamic_pointer_cast<SimPhysicalDrive>(device);
        if (!drive) continue;
        SimPhysicalDriveDescription d = drive->description();
        if (!d.disk) continue;
        ++total.disks;
        simAddRequestDelay(total,
                           simFaultDelayMs(d.faults, kIoctlSmartSendDriveCommand) +
                               simFaultRecordDelayMs(machine, path, kIoctlSmartSendDriveCommand),
                           "SMART_SEND_DRIVE_COMMAND (SMART RETURN STATUS) to " + path);
        std::array<uint8_t, 512> identify = d.disk->identifyData();
        if (simIdWord(identify.data(), kSimIdRotationRate) == kSimIdRotationSolidState) {
            ++total.solidStateDisks;
            const uint64_t passThrough = simFaultDelayMs(d.faults, kIoctlAtaPassThrough) +
                                         simFaultRecordDelayMs(machine, path, kIoctlAtaPassThrough);
            simAddRequestDelay(total, passThrough, "IOCTL_ATA_PASS_THROUGH (READ LOG EXT, log directory) to " + path);
            simAddRequestDelay(total, passThrough, "IOCTL_ATA_PASS_THROUGH (READ LOG EXT, wear page) to " + path);
        }
    }
}

// The fault record reads the ATA command of a SMART request, and the command and log address of an ATA
// pass-through.
void decodeSmartRequest(SimMachine&, const void* in, DWORD inLength, SimFaultRequest* request) {
    if (inLength >= kSimSmartInSize) request->command = static_cast<const uint8_t*>(in)[kSimSmartInCommand];
}

void decodeAtaPassThrough(SimMachine&, const void* in, DWORD inLength, SimFaultRequest* request) {
    if (inLength < kSimAtaPtSize) return;
    const uint8_t* task = static_cast<const uint8_t*>(in) + kSimAtaPtCurrentTaskFile;
    request->command = task[kSimAtaTaskCommand];
    if (request->command == kSimAtaCmdReadLogExt) request->logAddress = task[kSimAtaTaskLbaLow];
}

}  // namespace

// "physicalDrives", and the SMART and wear requests of a refresh.
void simRegisterDriveKind(SimDeviceKinds& kinds) {
    simAddPhysicalDriveSection(kinds);
    kinds.refreshDelays.push_back(addRefreshDelay);
    kinds.faultDecoders[kIoctlSmartRcvDriveData] = {decodeSmartRequest, nullptr};
    kinds.faultDecoders[kIoctlSmartSendDriveCommand] = {decodeSmartRequest, nullptr};
    kinds.faultDecoders[kIoctlAtaPassThrough] = {decodeAtaPassThrough, nullptr};
}
