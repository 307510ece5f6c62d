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
