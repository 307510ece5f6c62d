// The XIDE logical drive walk is not built yet: kind 3 controllers answer as having no inventory.
#include "discovery/logical_drives.h"

DWORD refreshXideLogicalDrives(ControllerRecord* controller) { return 0xFFFFFFFFu; }
