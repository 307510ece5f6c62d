// What the CSMI controller brings to the machine, file by file; csmi_kind.cpp gathers it (machine/device_kinds.h).
#pragma once

#include <string>

#include "csmi/csmi_controller.h"
#include "machine/device_kinds.h"

void simAddCsmiSection(SimDeviceKinds& kinds);
void simAddCsmiChanges(SimDeviceKinds& kinds);
void simAddCsmiHotPlugChanges(SimDeviceKinds& kinds);

// A controller's failing request (a machine file's "failures", the "csmiFailure" change) as a fault of the
// machine's record: the CSMI control code inside the miniport request on the controller's port, for good.
SimFault simCsmiFailureFault(int port, uint32_t controlCode, const SimCsmiFailure& failure);
