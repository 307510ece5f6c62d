// IDENTIFY DEVICE and SMART RETURN STATUS to a member disk behind an XIDE RAID controller: functions 23 and 21 of
// the XIDE request, on the disk's own handle, which addresses member device 0 to 3 through the controller's
// first physical drive.
#include "device/ata_transport.h"

#include "device/smart_layout.h"
#include "device/xide_layout.h"
#include "device/xide_request.h"

static_assert(kXideIdentifyDataSize == kIdentifySize);

DWORD xideIdentify(DeviceHandle* handle, BYTE* data) {
    if (!xideUsable(handle, data)) return 0xFFFFFFFFu;
    BYTE* buffer = nullptr;
    if (allocZeroed(kXideIdentifySize, reinterpret_cast<void**>(&buffer)) != 0) return 0xFFFFFFFFu;
    buffer[kXideIdentifyDevice] = handle->deviceIndex;
    writeLe32(buffer, kXideIdentifyDataLength, kXideIdentifyDataSize);
    buffer[kXideIdentifySectorCount] = 1;
    buffer[kXideIdentifySectorNumber] = 1;
    buffer[kXideIdentifyDriveHead] = (handle->deviceIndex & 1) ? kDriveHeadDevice1 : kDriveHeadDevice0;
    buffer[kXideIdentifyCommand] = kAtaCommandIdentifyDevice;
    buffer[kXideIdentifyTerminator] = kXideIdentifyTerminatorValue;
    for (DWORD i = 0; i < kXideIdentifyDataSize; ++i) buffer[kXideIdentifyData + i] = data[i];
    DWORD result = xideRequest(handle, kXideFunctionIdentify, kXideIdentifySize, buffer);
    // Handed back whatever the result; callers use the data only after a 0 result.
    for (DWORD i = 0; i < kXideIdentifyDataSize; ++i) data[i] = buffer[kXideIdentifyData + i];
    release(buffer);
    return result;
}

DWORD xideSmartStatus(DeviceHandle* handle, DWORD* exceeded) {
    if (exceeded != nullptr) *exceeded = 0;
    if (!xideUsable(handle, exceeded)) return 0xFFFFFFFFu;
    BYTE buffer[kXideSmartStatusSize] = {};
    buffer[kXideSmartDevice] = handle->deviceIndex;
    buffer[kXideSmartVerdict] = kAtaSmartReturnStatus;
    DWORD result = xideRequest(handle, kXideFunctionSmartStatus, kXideSmartStatusSize, buffer);
    if (result != 0) return result;
    // A driver that did not answer leaves the request's 0xDA: no verdict, which the poll counts as failed.
    switch (buffer[kXideSmartVerdict]) {
        case kXideSmartNotExceeded: return 0;
        case kXideSmartExceeded: *exceeded = 1; return 0;
        default: return 0xFFFFFFFFu;
    }
}
