// Opening DeviceHandles on physical drives, SCSI port addresses and CSMI controllers. Every opener leaves *out
// null and nothing open or allocated when it fails.
#include <cstdio>

#include "device/device_access.h"
#include "device/device_codes.h"
#include "platform/vlmmdisk.h"

namespace {

constexpr DWORD kKindNotManaged = 0xFFFFFFFFu;

DWORD openDrive(BYTE driveNumber, bool byTarget, BYTE device, DeviceHandle** out) {
    *out = nullptr;
    DeviceHandle* handle = nullptr;
    DWORD result = allocRecord(&handle);
    if (result != 0) return result;
    handle->driveNumber = driveNumber;
    if (!byTarget) handle->deviceIndex = device;
    char path[kDevicePathSize];
    std::snprintf(path, sizeof path, kPhysicalDrivePathFormat, static_cast<unsigned>(driveNumber));
    result = openFile(path, &handle->osHandle);
    if (result != 0) {
        release(handle);
        return result;
    }
    // A drive that answers no address counts as target 0 on port 0; whatever a failed request wrote is dropped.
    if (getScsiAddress(handle->osHandle, &handle->scsiAddress) != 0) handle->scsiAddress = ScsiAddress{};
    if (byTarget) handle->deviceIndex = handle->scsiAddress.TargetId;
    handle->kind = resolveKind(handle->scsiAddress.PortNumber);
    if (handle->kind == kKindNone) {
        closeDeviceHandle(handle);
        return kKindNotManaged;
    }
    *out = handle;
    return 0;
}

}  // namespace

DWORD openPhysicalDrive(BYTE driveNumber, DeviceHandle** out) { return openDrive(driveNumber, true, 0, out); }

DWORD openPhysicalDriveDevice(BYTE driveNumber, BYTE device, DeviceHandle** out) {
    return openDrive(driveNumber, false, device, out);
}

DWORD openScsiPortAddress(BYTE port, BYTE pathId, BYTE targetId, BYTE lun, DeviceHandle** out) {
    *out = nullptr;
    DeviceHandle* handle = nullptr;
    DWORD result = allocRecord(&handle);
    if (result != 0) return result;
    char path[kDevicePathSize];
    std::snprintf(path, sizeof path, kScsiPortPathFormat, static_cast<unsigned>(port));
    result = openFile(path, &handle->osHandle);
    if (result != 0) {
        release(handle);
        return result;
    }
    handle->kind = resolveKind(port);
    handle->scsiAddress.PortNumber = port;
    handle->scsiAddress.PathId = pathId;
    handle->scsiAddress.TargetId = targetId;
    handle->scsiAddress.Lun = lun;
    if (handle->kind == kKindNone) {
        closeDeviceHandle(handle);
        return kKindNotManaged;
    }
    *out = handle;
    return 0;
}

DWORD openCsmi(DWORD port, BYTE phy, DeviceHandle** out) {
    *out = nullptr;
    DeviceHandle* handle = nullptr;
    DWORD result = allocRecord(&handle);
    if (result != 0) return result;
    result = CsmiSasOpenHandle(port, &handle->osHandle);
    if (result != 0) {
        // The library opened nothing that stays open.
        release(handle);
        return result;
    }
    handle->scsiAddress.PortNumber = static_cast<BYTE>(port);
    handle->phyIndex = phy;
    handle->kind = resolveCsmiPortKind(port);
    if (handle->kind == kKindNone) {
        closeDeviceHandle(handle);
        return kKindNotManaged;
    }
    *out = handle;
    return 0;
}
