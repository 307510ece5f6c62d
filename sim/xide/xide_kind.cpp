#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "device/device_codes.h"
#include "drive/physical_drive_model.h"
#include "xide/xide_driver.h"
#include "xide/xide_kind.h"
#include "xide/xide_reply_offsets.h"

namespace {

// Logical drives 0 to 7 are asked for one by one on every refresh.
constexpr unsigned kXideLogicalDrivesAsked = 8;

// The drive number of "\\.\PHYSICALDRIVEN".
unsigned driveNumber(const std::string& path) {
    size_t digits = path.find_last_not_of("0123456789");
    return unsigned(std::strtoul(path.c_str() + digits + 1, nullptr, 10));
}

// A controller is asked each member's SMART verdict, its spare list and logical drives 0 to 7, all through its
// first physical drive, whose own pass-through delay each request meets too.
void addXideRefreshDelay(SimMachine& machine, SimRefreshDelay& total) {
    std::map<int, std::pair<unsigned, uint64_t>> firstDriveOfPort;  // port: drive number, pass-through delay
    for (const auto& [path, device] : machine.devices) {
        auto drive = std::dynamic_pointer_cast<SimPhysicalDrive>(device);
        if (!drive) continue;
        SimPhysicalDriveDescription d = drive->description();
        unsigned number = driveNumber(path);
        auto first = firstDriveOfPort.find(d.port);
        if (first == firstDriveOfPort.end() || number < first->second.first)
            firstDriveOfPort[d.port] = {number, simFaultDelayMs(d.faults, kIoctlScsiPassThroughDirect) +
                                                    simFaultRecordDelayMs(machine, path, kIoctlScsiPassThroughDirect)};
    }
    for (const auto& [port, driver] : machine.xideDrivers) {
        auto first = firstDriveOfPort.find(port);
        if (first == firstDriveOfPort.end()) continue;  // no drive: the controller has no handle to be asked on
        const uint64_t each = first->second.second;
        SimXideDescription x = driver->description();
        for (const auto& member : x.members) {
            if (!member) continue;
            ++total.disks;
            simAddRequestDelay(total, each + simFaultDelayMs(x.faults, kSimXideSmart),
                               "the XIDE controller's SMART verdict of a member, on port " + std::to_string(port));
        }
        simAddRequestDelay(total, each + simFaultDelayMs(x.faults, kSimXideSpares),
                           "the XIDE controller's spare list, on port " + std::to_string(port));
        for (unsigned i = 0; i < kXideLogicalDrivesAsked; ++i)
            simAddRequestDelay(total, each + simFaultDelayMs(x.faults, kSimXideDrive),
                               "the XIDE controller's logical drive " + std::to_string(i) + ", on port " +
                                   std::to_string(port));
    }
}

}  // namespace

// "xideControllers", the logical drive and spare changes, and the XIDE requests of a refresh.
void simRegisterXideKind(SimDeviceKinds& kinds) {
    simAddXideSection(kinds);
    simAddXideChanges(kinds);
    kinds.refreshDelays.push_back(addXideRefreshDelay);
}
