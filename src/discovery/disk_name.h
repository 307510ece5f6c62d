// The operating system's name of a disk or XIDE logical drive as the agent shows it: "Disk N".
#pragma once

#include "device/device_handle.h"

constexpr DWORD kDiskNameSize = 12;

// Writes "Disk %u" with the handle's driveNumber plus offset into the 12-byte text, always terminated inside it.
// Disks use offset 0, XIDE logical drives their logicalDriveIndex. 0xFFFFFFFF for a null handle (text untouched).
DWORD formatDiskName(const DeviceHandle* handle, DWORD offset, char* text);
