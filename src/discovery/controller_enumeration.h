// The first discovery stage: the machine's SCSI ports 0 to 63 become ControllerRecords, two consecutive channels
// of one dual-channel IDE controller becoming one controller.
#pragma once

#include "dataset/records.h"

// Ports a controller can be found on; higher numbers are never looked at.
constexpr BYTE kEnumeratedPorts = 64;

// 0 when the walk has ended; the allocation error when a record could not be made (the controllers already listed
// stay).
DWORD enumerateControllers(DataSet* dataSet);
