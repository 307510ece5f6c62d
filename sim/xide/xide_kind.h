// What the XIDE RAID driver brings to the machine, file by file; xide_kind.cpp gathers it (machine/device_kinds.h).
#pragma once

#include "machine/device_kinds.h"

void simAddXideSection(SimDeviceKinds& kinds);
void simAddXideChanges(SimDeviceKinds& kinds);
