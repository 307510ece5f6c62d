#include "refresh_delay.h"

#include <cstdlib>

#include "device/device_codes.h"
#include "device/identify_layout.h"
#include "xide/xide_reply_offsets.h"
#include "physical_drive_model.h"
#include "xide_driver.h"

namespace {

uint64_t delayOf(const SimRequestFaults& faults, DWORD code) {
    auto found = faults.find(code);
    return found == faults.end() ? 0 : found->second.delayMs;
}

// Logical drives 0 to 7 are asked for one by one on every refresh.
constexpr unsigned kXideLogicalDrivesAsked = 8;

// The drive number of "\\.\PHYSICALDRIVEN".
unsigned driveNumber(const std::string& path) {
    size_t digits = path.find_last_not_of("0123456789");
    return unsigned(std::strtoul(path.c_str() + digits + 1, nullptr, 10));
}

}  // namespace

SimRefreshDelay simRefreshDelay(SimMachine& machine) {
    SimRefreshDelay total;
    std::lock_guard<std::mutex> hold(machine.stateLock);
    // An XIDE controller's requests go through its first physical drive, whose own pass-through delay each one
    // meets too.
    std::map<int, std::pair<unsigned, uint64_t>> firstDriveOfPort;  // port: drive number, pass-through delay
    for (const auto& [path, device] : machine.devices) {
        auto drive = std::dynamic_pointer_cast<SimPhysicalDrive>(device);
        if (!drive) continue;
        SimPhysicalDriveDescription d = drive->description();
        unsigned number = driveNumber(path);
        auto first = firstDriveOfPort.find(d.port);
        if (first == firstDriveOfPort.end() || number < first->second.first)
            firstDriveOfPort[d.port] = {number, delayOf(d.faults, kIoctlScsiPassThroughDirect)};
        if (!d.disk) continue;
        ++total.disks;
        total.delayMs += delayOf(d.faults, kIoctlSmartSendDriveCommand);
        std::array<uint8_t, 512> identify = d.disk->identifyData();
        if (identifyWord(identify.data(), kIdentifyWordRotationRate) == kIdentifyRotationSolidState) {
            ++total.solidStateDisks;
            total.delayMs += 2 * delayOf(d.faults, kIoctlAtaPassThrough);
        }
    }
    for (const auto& [port, driver] : machine.xideDrivers) {
        auto first = firstDriveOfPort.find(port);
        if (first == firstDriveOfPort.end()) continue;  // no drive: the controller has no handle to be asked on
        const uint64_t each = first->second.second;
        SimXideDescription x = driver->description();
        for (const auto& member : x.members) {
            if (!member) continue;
            ++total.disks;
            total.delayMs += each + delayOf(x.faults, kSimXideSmart);
        }
        total.delayMs += each + delayOf(x.faults, kSimXideSpares);
        total.delayMs += kXideLogicalDrivesAsked * (each + delayOf(x.faults, kSimXideDrive));
    }
    return total;
}
