// What a capture brings to the machine: the recorded device's answers and the data set computed on the captured
// machine; capture_kind.cpp gathers it (machine/device_kinds.h).
#pragma once

#include "machine/device_kinds.h"

void simAddCaptureSections(SimDeviceKinds& kinds);
