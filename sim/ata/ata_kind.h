// What the ATA disk brings to the machine, file by file; ata_kind.cpp gathers it (machine/device_kinds.h).
#pragma once

#include "machine/device_kinds.h"

void simAddAtaDiskSection(SimDeviceKinds& kinds);
void simAddWearLogSection(SimDeviceKinds& kinds);
void simAddAtaDiskChanges(SimDeviceKinds& kinds);
