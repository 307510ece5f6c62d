// What the physical drive brings to the machine, file by file; drive_kind.cpp gathers it (machine/device_kinds.h).
#pragma once

#include "machine/device_kinds.h"

void simAddPhysicalDriveSection(SimDeviceKinds& kinds);
