// The RAID sets of a CSMI SATA RAID controller (kind 5) as LogicalDriveRecords, and the disks' status, condition
// and RAID marks from the sets' drive entries. refreshCsmiLogicalDrives is declared with the other kinds in
// logical_drives.h.
#pragma once

#include "dataset/records.h"

// RAID set indexes looked at, whatever uNumRaidSets claims.
constexpr DWORD kCsmiRaidSetIndexes = 32;
// bDriveCount is one byte, so no set lists more entries than this; the configuration buffer never has room for
// more, whatever uMaxDrivesPerSet says.
constexpr DWORD kCsmiRaidDrivesRoom = 255;

// The size of the configuration buffer for uMaxDrivesPerSet: the fixed part and room for that many entries (at
// most kCsmiRaidDrivesRoom), computed without wrap. 0 gives the fixed part alone.
DWORD csmiRaidConfigSize(DWORD maxDrivesPerSet);

// Fills the record from one GET_RAID_CONFIG answer of `size` bytes, and marks the disks its entries name. Only
// entries below bDriveCount that lie wholly inside the buffer are read; the codes 0xF1 and 0xF2 read none. 0.
DWORD fillCsmiLogicalDrive(ControllerRecord* controller, LogicalDriveRecord* record, const BYTE* configuration,
                           DWORD size);

// The first disk of the list whose serialNumber is the entry's bSerialNumber without trailing blanks, exactly.
AtaDiskRecord* findDiskBySerial(AtaDiskRecord* disks, const BYTE* entry);
