// The second discovery stage: the physical drives 0 to 254 that Windows exposes, each built into a disk of the
// controller that owns its port, or, for a CSMI controller, leading to the disks on the controller's phys.
#pragma once

#include "dataset/records.h"

// Drive numbers tried; 255 is never tried.
constexpr unsigned kPhysicalDrivesTried = 255;

// Always 0: a drive that cannot be opened, belongs to no controller or answers no IDENTIFY is skipped.
DWORD discoverAtaDisks(DataSet* dataSet);
// The disks on the phys of a CSMI controller whose port is `port`, when it has none yet.
void discoverCsmiDisks(DWORD port, ControllerRecord* controller, DataSet* dataSet);

// Member disks behind an XIDE controller are devices 0 to 3, two per channel.
constexpr BYTE kXideMemberDevices = 4;
// The member disks of an XIDE controller through physical drive `drive`, when it has none yet: the drive becomes
// the controller's controllerHandle (replacing one from an earlier drive), the controller is identified through
// it, and devices 0 to 3 are built into disks.
void discoverXideDisks(BYTE drive, ControllerRecord* controller, DataSet* dataSet);
