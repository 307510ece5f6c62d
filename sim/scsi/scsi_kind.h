// What the SCSI port brings to the machine, file by file; scsi_kind.cpp gathers it (machine/device_kinds.h).
#pragma once

#include "machine/device_kinds.h"

void simAddScsiPortSection(SimDeviceKinds& kinds);
