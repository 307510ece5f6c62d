// The identity of an XIDE RAID controller (kind 3): model by PCI identifier, PCI slot and RAID BIOS version,
// asked of the RAID driver through the controller's controllerHandle.
#pragma once

#include "dataset/records.h"

// Works through controller->controllerHandle, which the caller opened: a handle on the controller's first
// physical drive (disk discovery) or on the RAID driver's placeholder device (ATAPI discovery). Callers ignore
// the result; every failure leaves the identity fields as they were.
DWORD identifyXideController(ControllerRecord* controller);
