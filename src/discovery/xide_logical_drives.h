// The logical drives of an XIDE RAID controller (kind 3), read through its controllerHandle with functions 1
// (logical drive information) and 18 (array and spare drive list). The refresh itself is declared in
// logical_drives.h.
#pragma once

#include "dataset/records.h"

// Marks spareMark 2 on the disks that the spare list names: the result of the function 18 request (0 also when
// the list is not marked valid). Only the entries the reply has room for are read.
DWORD markXideSpares(ControllerRecord* controller);
// Fills a logical drive's record from its function 1 reply, marking the member disks; always 0.
DWORD fillXideLogicalDrive(ControllerRecord* controller, LogicalDriveRecord* record, const BYTE* reply);
// The first disk whose model and serial number equal the entry's (156 bytes, trailing blanks ignored, leading
// blanks kept, case-sensitive), or null.
AtaDiskRecord* findDiskByModelAndSerial(AtaDiskRecord* disks, const BYTE* entry);
