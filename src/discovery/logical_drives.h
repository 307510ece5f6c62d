// Logical drive inventory: keeps each RAID controller's LogicalDriveRecords in step with what the controller
// reports, and marks the member and spare disks. Run by every refresh; discovery creates no logical drives.
#pragma once

#include "dataset/records.h"

// Kind 3 through the XIDE driver, kind 5 through CSMI; any other kind 0xFFFFFFFF with nothing done. The refresh
// ignores the result.
DWORD refreshLogicalDrives(ControllerRecord* controller);

// XIDE RAID controllers (kind 3): 0, or the allocation error that stopped the walk.
DWORD refreshXideLogicalDrives(ControllerRecord* controller);

// CSMI SATA RAID controllers (kind 5): 0, the failed RAID information read, or an allocation error.
DWORD refreshCsmiLogicalDrives(ControllerRecord* controller);
