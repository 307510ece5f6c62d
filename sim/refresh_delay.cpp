#include "refresh_delay.h"

#include "device/device_codes.h"
#include "device/identify_layout.h"
#include "physical_drive_model.h"

namespace {

uint64_t delayOf(const SimRequestFaults& faults, DWORD code) {
    auto found = faults.find(code);
    return found == faults.end() ? 0 : found->second.delayMs;
}

}  // namespace

SimRefreshDelay simRefreshDelay(SimMachine& machine) {
    SimRefreshDelay total;
    std::lock_guard<std::mutex> hold(machine.stateLock);
    for (const auto& [path, device] : machine.devices) {
        auto drive = std::dynamic_pointer_cast<SimPhysicalDrive>(device);
        if (!drive) continue;
        SimPhysicalDriveDescription d = drive->description();
        if (!d.disk) continue;
        ++total.disks;
        total.delayMs += delayOf(d.faults, kIoctlSmartSendDriveCommand);
        std::array<uint8_t, 512> identify = d.disk->identifyData();
        if (identifyWord(identify.data(), kIdentifyWordRotationRate) == kIdentifyRotationSolidState) {
            ++total.solidStateDisks;
            total.delayMs += 2 * delayOf(d.faults, kIoctlAtaPassThrough);
        }
    }
    return total;
}
