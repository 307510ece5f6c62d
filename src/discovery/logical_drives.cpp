#include "discovery/logical_drives.h"

#include "device/device_handle.h"

DWORD refreshLogicalDrives(ControllerRecord* controller) {
    switch (controller->kind) {
        case kKindXideRaid: return refreshXideLogicalDrives(controller);
        case kKindCsmiRaid: return refreshCsmiLogicalDrives(controller);
        default: return 0xFFFFFFFFu;
    }
}
