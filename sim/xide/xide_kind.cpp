#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "ata/ata_commands.h"
#include "device/device_codes.h"
#include "drive/physical_drive_model.h"
#include "platform/byte_order.h"
#include "scsi/scsi_port_model.h"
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
            simAddRequestDelay(total, each + simFaultDelayMs(x.faults, kSimXideSmart) +
                                          simFaultRecordXideDelayMs(machine, port, kSimXideSmart),
                               "the XIDE controller's SMART verdict of a member, on port " + std::to_string(port));
        }
        simAddRequestDelay(total, each + simFaultDelayMs(x.faults, kSimXideSpares) +
                                          simFaultRecordXideDelayMs(machine, port, kSimXideSpares),
                           "the XIDE controller's spare list, on port " + std::to_string(port));
        for (unsigned i = 0; i < kXideLogicalDrivesAsked; ++i)
            simAddRequestDelay(total, each + simFaultDelayMs(x.faults, kSimXideDrive) +
                                          simFaultRecordXideDelayMs(machine, port, kSimXideDrive),
                               "the XIDE controller's logical drive " + std::to_string(i) + ", on port " +
                                   std::to_string(port));
    }
}

// The fault record reads a well-formed vendor XIDE request (the checks the driver makes before it answers one, so
// that a malformed request still reaches the driver and is counted) for its function, the member an IDENTIFY or
// SMART verdict asks and that request's ATA command, and finds the controller's port from the device it was sent
// to: a logical drive of the controller, or the controller's port device.
void decodeXideRequest(SimMachine& machine, const void* in, DWORD inLength, SimFaultRequest* request) {
    if (inLength < sizeof(SimXidePassThrough)) return;
    SimXidePassThrough sptd;
    std::memcpy(&sptd, in, sizeof sptd);
    if (sptd.length != kSimXidePassThroughLength || sptd.dataIn != kSimXideDataIn ||
        sptd.cdb[0] != kSimXideCdbOperation || sptd.dataBuffer == nullptr ||
        sptd.dataTransferLength < kSimXideHeaderBytes)
        return;
    const auto* buffer = static_cast<const uint8_t*>(sptd.dataBuffer);
    if (std::memcmp(buffer + kSimXideSignatureAt, kSimXideSignature, kSimXideSignatureBytes) != 0) return;
    const DWORD function = readLe32(buffer, kSimXideFunctionAt);
    if (simXideFunctionBytes(function) == 0 || sptd.dataTransferLength != simXideFunctionBytes(function)) return;
    std::shared_ptr<SimDevice> device = simFindDevice(machine, request->device);
    const SimPassThroughDriver* xide = nullptr;
    if (auto drive = std::dynamic_pointer_cast<SimPhysicalDrive>(device)) xide = drive->description().xide.get();
    if (auto port = std::dynamic_pointer_cast<SimScsiPort>(device)) xide = port->description().xide.get();
    if (xide == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(machine.stateLock);
        for (const auto& [port, driver] : machine.xideDrivers)
            if (driver.get() == xide) request->port = port;
    }
    if (request->port < 0) return;
    request->function = function;
    if (function == kSimXideIdentify || function == kSimXideSmart) {
        request->member = buffer[kSimXideIdentifyDeviceAt];
        request->command = function == kSimXideIdentify ? buffer[kSimXideIdentifyCommandAt] : kSimAtaCmdSmart;
    }
}

}  // namespace

// "xideControllers", the logical drive and spare changes, and the XIDE requests of a refresh.
void simRegisterXideKind(SimDeviceKinds& kinds) {
    simAddXideSection(kinds);
    simAddXideChanges(kinds);
    kinds.refreshDelays.push_back(addXideRefreshDelay);
    kinds.faultDecoders[kIoctlScsiPassThroughDirect] = {decodeXideRequest, nullptr};
}
