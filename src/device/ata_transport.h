// The two ATA commands every disk is sent, IDENTIFY DEVICE and SMART RETURN STATUS, dispatched by the kind of the
// disk's handle: the XIDE request (kind 3), CSMI STP pass-through (kind 5), the Windows SMART requests otherwise.
#pragma once

#include "device/device_handle.h"

constexpr DWORD kIdentifySize = 512;

// Fills data (512 bytes) with the device's IDENTIFY DEVICE data. kIdentifyNoAnswer for a null handle or a reply
// without data (a CSMI reply whose status says the device aborted the command, or that transferred nothing).
constexpr DWORD kIdentifyNoAnswer = 0xFFFFFFFFu;
DWORD identify(DeviceHandle* handle, BYTE* data);
// The result of a request that was never sent because its own buffer could not be allocated: not the device's
// answer. No Windows error has this value (it has the customer bit set).
constexpr DWORD kRequestNotSent = 0xE0000008u;
// 0 when the verdict was obtained; then *exceeded is 1 when a threshold is exceeded, else 0. kRequestNotSent when
// the request's buffer could not be allocated.
DWORD smartStatus(DeviceHandle* handle, DWORD* exceeded);

DWORD csmiIdentify(DeviceHandle* handle, BYTE* data);
DWORD csmiSmartStatus(DeviceHandle* handle, DWORD* exceeded);
// The XIDE pair is declared with the other XIDE functions (xide_request.h).
