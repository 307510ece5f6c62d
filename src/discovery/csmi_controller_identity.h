// The identity of a CSMI SATA RAID controller (kind 5): its own CSMI handle, model by board id, firmware text,
// serial number and PCI slot, read once from the controller configuration at enumeration.
#pragma once

#include "dataset/records.h"

// The board whose model the controller configuration names.
constexpr DWORD kCsmiBoardQx6Port = 0x32271E27u;

// Opens the controller's handle (phy 0xFF) into controllerHandle and fills the identity fields. 0, or the result
// of the step that failed: when the handle cannot be opened there is no controllerHandle; when the configuration
// cannot be read the handle stays open and every field keeps its default.
DWORD identifyCsmiController(DWORD port, ControllerRecord* controller);
