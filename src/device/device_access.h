// Opening drives, SCSI ports and CSMI controllers, deciding a port's ControllerKind, and the thin wrappers around
// the Windows file and device-control calls that every device request goes through.
#pragma once

#include "device/device_handle.h"

// The last Windows error after a call that failed; ERROR_GEN_FAILURE when the platform left none, so that a
// failure never reads as success.
DWORD lastFailure();

// File and device-control wrappers: synchronous; 0 or the last Windows error.
DWORD openFile(const char* path, HANDLE* handle);
DWORD closeFile(HANDLE handle);
DWORD deviceControl(HANDLE handle, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                    DWORD* bytesReturned);

// Named requests.
DWORD storageQuery(HANDLE handle, DWORD length, void* buffer);
DWORD smartReceive(HANDLE handle, DWORD inLength, void* in, DWORD outLength, void* out);
DWORD smartSend(HANDLE handle, DWORD inLength, void* in, DWORD outLength, void* out);
// A null DeviceHandle gives 0xFFFFFFFF without a request.
DWORD ataPassThrough(DeviceHandle* handle, void* in, DWORD inLength, void* out, DWORD outLength);
DWORD getScsiAddress(HANDLE handle, ScsiAddress* address);
// IOCTL_SCSI_GET_INQUIRY_DATA through NtDeviceIoControlFile; the NTSTATUS.
DWORD inquiryData(HANDLE handle, DWORD length, void* buffer);

// Openers: *out is null on every failure, and nothing stays open or allocated. 0xFFFFFFFF when the port's kind
// is 0.
DWORD openPhysicalDrive(BYTE driveNumber, DeviceHandle** out);
DWORD openPhysicalDriveDevice(BYTE driveNumber, BYTE device, DeviceHandle** out);
DWORD openScsiPortAddress(BYTE port, BYTE pathId, BYTE targetId, BYTE lun, DeviceHandle** out);
DWORD openCsmi(DWORD port, BYTE phy, DeviceHandle** out);

// Port information. resolveKind never fails and keeps nothing between calls.
DWORD resolveKind(DWORD port);
// resolveKind of a port whose CsmiSasOpenHandle has just succeeded: the driver has answered its information
// request already and is not asked again.
DWORD resolveCsmiPortKind(DWORD port);
BYTE adapterBusType(DWORD port);  // the adapter's STORAGE_BUS_TYPE, or 127
DWORD portIoAddress(DWORD port);  // the "IOAddress" of the port's key, or 0
