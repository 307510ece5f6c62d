// The identity of an XIDE RAID controller (kind 3): model by PCI identifier, PCI slot and RAID BIOS version,
// asked of the RAID driver through the controller's controllerHandle.
#pragma once

#include "dataset/records.h"

// Works through controller->controllerHandle, which the caller opened: a handle on the controller's first
// physical drive (disk discovery) or on the RAID driver's placeholder device (ATAPI discovery). Callers ignore
// the result: 0xFFFFFFFF when the reply buffer cannot be allocated, the request's result when it fails or its
// reply is not valid (the identity fields then stay as they were), otherwise the result of the PCI slot lookup.
DWORD identifyXideController(ControllerRecord* controller);
