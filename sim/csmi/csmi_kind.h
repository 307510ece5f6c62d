// What the CSMI controller brings to the machine, file by file; csmi_kind.cpp gathers it (machine/device_kinds.h).
#pragma once

#include "machine/device_kinds.h"

void simAddCsmiSection(SimDeviceKinds& kinds);
void simAddCsmiChanges(SimDeviceKinds& kinds);
void simAddCsmiHotPlugChanges(SimDeviceKinds& kinds);
