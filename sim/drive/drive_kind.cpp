#include <array>

#include "device/device_codes.h"
#include "device/identify_layout.h"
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
        total.delayMs += simFaultDelayMs(d.faults, kIoctlSmartSendDriveCommand) +
                         simFaultRecordDelayMs(machine, path, kIoctlSmartSendDriveCommand);
        std::array<uint8_t, 512> identify = d.disk->identifyData();
        if (identifyWord(identify.data(), kIdentifyWordRotationRate) == kIdentifyRotationSolidState) {
            ++total.solidStateDisks;
            total.delayMs += 2 * (simFaultDelayMs(d.faults, kIoctlAtaPassThrough) +
                                  simFaultRecordDelayMs(machine, path, kIoctlAtaPassThrough));
        }
    }
}

// The fault record reads the ATA command of a SMART request, and the command and log address of an ATA
// pass-through.
void decodeSmartRequest(const void* in, DWORD inLength, SimFaultRequest* request) {
    if (inLength >= kSimSmartInSize) request->command = static_cast<const uint8_t*>(in)[kSimSmartInCommand];
}

void decodeAtaPassThrough(const void* in, DWORD inLength, SimFaultRequest* request) {
    if (inLength < kSimAtaPtSize) return;
    const uint8_t* task = static_cast<const uint8_t*>(in) + kSimAtaPtCurrentTaskFile;
    request->command = task[kSimAtaTaskCommand];
    if (request->command == kSimAtaCommandReadLogExt) request->logAddress = task[kSimAtaTaskLbaLow];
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
