#include <array>

#include "ata/ata_identify_words.h"
#include "device/device_codes.h"
#include "drive/drive_kind.h"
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
        simAddRequestDelay(total, simFaultDelayMs(d.faults, kIoctlSmartSendDriveCommand),
                           "SMART_SEND_DRIVE_COMMAND (SMART RETURN STATUS) to " + path);
        std::array<uint8_t, 512> identify = d.disk->identifyData();
        if (simIdWord(identify.data(), kSimIdRotationRate) == kSimIdRotationSolidState) {
            ++total.solidStateDisks;
            const uint64_t passThrough = simFaultDelayMs(d.faults, kIoctlAtaPassThrough);
            simAddRequestDelay(total, passThrough, "IOCTL_ATA_PASS_THROUGH (READ LOG EXT, log directory) to " + path);
            simAddRequestDelay(total, passThrough, "IOCTL_ATA_PASS_THROUGH (READ LOG EXT, wear page) to " + path);
        }
    }
}

}  // namespace

// "physicalDrives", and the SMART and wear requests of a refresh.
void simRegisterDriveKind(SimDeviceKinds& kinds) {
    simAddPhysicalDriveSection(kinds);
    kinds.refreshDelays.push_back(addRefreshDelay);
}
