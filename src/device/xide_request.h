// The XIDE request and the five functions the system sends through it to an IDE RAID driver (kind 3). Every one
// returns 0 or the Windows error of the request; 0xFFFFFFFF, with nothing sent, for a null handle, a handle of
// another kind or a null buffer (xideUsable). The driver's ScsiStatus is not examined: a reply that the driver did
// not fill keeps what the caller put in the buffer, and the callers' readers then find no answer.
#pragma once

#include "device/device_handle.h"

// The one guard of every XIDE function: a handle of kind 3 and a buffer to send.
inline bool xideUsable(const DeviceHandle* handle, const void* buffer) {
    return handle != nullptr && handle->kind == kKindXideRaid && buffer != nullptr;
}

// Writes the signature and the function number into buffer (size bytes, its function fields already set) and
// sends it to the SCSI address of the handle.
DWORD xideRequest(DeviceHandle* handle, DWORD function, DWORD size, BYTE* buffer);

// The controller functions; the caller zero-fills the buffer of the function's size before the call.
DWORD xideControllerInfo(DeviceHandle* handle, BYTE* buffer);             // function 17, 136 bytes
DWORD xideSpareList(DeviceHandle* handle, BYTE* buffer);                  // function 18, 1360 bytes
DWORD xideLogicalDrive(DeviceHandle* handle, DWORD index, BYTE* buffer);  // function 1, 692 bytes

// The member disk functions, on the disk's own handle (its deviceIndex names the member).
DWORD xideIdentify(DeviceHandle* handle, BYTE* data);          // function 23: IDENTIFY DEVICE, 512 bytes
DWORD xideSmartStatus(DeviceHandle* handle, DWORD* exceeded);  // function 21: SMART RETURN STATUS
