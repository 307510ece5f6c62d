// DeviceHandle: an open path to a physical drive, a SCSI port or a CSMI controller, tagged with the ControllerKind
// of the port behind it; and the one allocation pair through which every record and buffer is obtained.
#pragma once

#include "vlwin32.h"

// ControllerKind: decided once when a handle is opened; dispatch by kind never reads the registry again.
constexpr DWORD kKindNone = 0;
constexpr DWORD kKindStandardIde = 1;
constexpr DWORD kKindAta100 = 2;
constexpr DWORD kKindXideRaid = 3;
constexpr DWORD kKindCsmiRaid = 5;
constexpr DWORD kKindStoragePort = 6;

// SCSI_ADDRESS as IOCTL_SCSI_GET_ADDRESS returns it.
struct ScsiAddress {
    DWORD Length;
    BYTE PortNumber;
    BYTE PathId;
    BYTE TargetId;
    BYTE Lun;
};
static_assert(sizeof(ScsiAddress) == 8);

constexpr BYTE kPhyControllerOwn = 0xFF;  // phyIndex of a CSMI controller's own handle
constexpr BYTE kPhyPresent = 2;           // phyPresence while the phy reports the disk
constexpr BYTE kPhyMissedOnce = 1;        // after one reconciliation that found it missing

struct DeviceHandle {
    HANDLE osHandle;
    DWORD kind;
    ScsiAddress scsiAddress;
    BYTE driveNumber;
    BYTE deviceIndex;
    BYTE phyIndex;
    BYTE phyChangeCount;
    BYTE phyPresence;
};

// Allocates size zero-filled bytes; on failure stores null and returns the Windows error (never 0).
DWORD allocZeroed(SIZE_T size, void** block);
// Frees a block from allocZeroed; null is accepted. Always 0.
DWORD release(void* block);

template <typename T>
inline DWORD allocRecord(T** record) {
    void* block = nullptr;
    DWORD result = allocZeroed(sizeof(T), &block);
    *record = static_cast<T*>(block);
    return result;
}

// Closes the OS handle and releases the record whatever the close gave; 6 for a null handle.
DWORD closeDeviceHandle(DeviceHandle* handle);
// The OS handle that the CSMI library operations take; null for a null DeviceHandle.
HANDLE csmiHandle(const DeviceHandle* handle);
