// The CSMI RAID set walk is not built yet: kind 5 controllers answer as having no inventory.
#include "discovery/logical_drives.h"

DWORD refreshCsmiLogicalDrives(ControllerRecord* controller) { return 0xFFFFFFFFu; }
