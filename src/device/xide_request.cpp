#include "device/xide_request.h"

#include "device/device_access.h"
#include "device/device_codes.h"
#include "device/xide_layout.h"

DWORD xideRequest(DeviceHandle* handle, DWORD function, DWORD size, BYTE* buffer) {
    if (!xideUsable(handle, buffer)) return 0xFFFFFFFFu;
    // Only the signature and the function number are written: the caller's fields around them stay.
    for (DWORD i = 0; i < kXideSignatureSize; ++i) buffer[kXideSignatureOffset + i] = BYTE(kXideSignature[i]);
    writeLe32(buffer, kXideFunctionOffset, function);

    XideScsiPassThroughDirect request = {};
    request.Length = kXidePassThroughLength;
    request.PathId = handle->scsiAddress.PathId;
    request.TargetId = handle->scsiAddress.TargetId;
    request.Lun = handle->scsiAddress.Lun;
    request.CdbLength = kXideCdbLength;
    request.DataIn = kXideDataIn;
    request.DataTransferLength = size;
    request.TimeOutValue = kXideTimeOutSeconds;
    request.DataBuffer = buffer;
    request.Cdb[0] = kXideCdbOperation;
    DWORD returned = 0;
    return deviceControl(handle->osHandle, kIoctlScsiPassThroughDirect, &request, sizeof request, &request,
                         sizeof request, &returned);
}

DWORD xideControllerInfo(DeviceHandle* handle, BYTE* buffer) {
    if (!xideUsable(handle, buffer)) return 0xFFFFFFFFu;
    writeLe32(buffer, kXideInfoStatus, kXideInfoStatusAsked);
    return xideRequest(handle, kXideFunctionControllerInfo, kXideControllerInfoSize, buffer);
}

DWORD xideSpareList(DeviceHandle* handle, BYTE* buffer) {
    if (!xideUsable(handle, buffer)) return 0xFFFFFFFFu;
    writeLe32(buffer, kXideSpareRequest, kXideSpareRequestValue);
    return xideRequest(handle, kXideFunctionSpareList, kXideSpareListSize, buffer);
}

DWORD xideLogicalDrive(DeviceHandle* handle, DWORD index, BYTE* buffer) {
    if (!xideUsable(handle, buffer)) return 0xFFFFFFFFu;
    writeLe32(buffer, kXideDriveIndex, index);
    return xideRequest(handle, kXideFunctionLogicalDrive, kXideLogicalDriveSize, buffer);
}
