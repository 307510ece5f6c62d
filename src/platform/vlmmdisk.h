// The agent's CSMI access library "VLMMDISK": CSMI-SAS requests to SATA RAID controllers. Every buffer is the
// request's CSMI-SAS buffer, starting with the 28-byte IOCTL header, which the library fills.
#pragma once

#include "vlwin32.h"

#if defined(_WIN32) && defined(VLMMDISK_BUILD)
#define VLMMDISK_API extern "C" __declspec(dllexport)
#elif defined(_WIN32)
#define VLMMDISK_API extern "C" __declspec(dllimport)
#else
#define VLMMDISK_API extern "C" __attribute__((visibility("default")))
#endif

// Each returns 0 when the request succeeded and the buffer holds the answer; otherwise the Windows error where the
// device-control call failed, else the CSMI return code of the header.
VLMMDISK_API DWORD CsmiSasOpenHandle(DWORD port, HANDLE* handle);
VLMMDISK_API DWORD CsmiSasGetControllerConfig(HANDLE handle, void* buffer);  // 208 bytes
VLMMDISK_API DWORD CsmiSasGetControllerStatus(HANDLE handle, void* buffer);  // 64 bytes
VLMMDISK_API DWORD CsmiSasGetRaidInfo(HANDLE handle, void* buffer);          // 128 bytes
VLMMDISK_API DWORD CsmiSasGetRaidConfig(HANDLE handle, DWORD length, void* buffer);
VLMMDISK_API DWORD CsmiSasGetPhyInfo(HANDLE handle, void* buffer);  // 2080 bytes
// dataLength null: a command without data (168-byte buffer); else *dataLength bytes at offset 164.
VLMMDISK_API DWORD CsmiSasStpPassThru(HANDLE handle, DWORD* dataLength, void* buffer);
