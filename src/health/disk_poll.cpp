#include "health/disk_poll.h"

#include "device/ata_transport.h"
#include "health/wear_gauge.h"

DWORD pollDisk(ControllerRecord* controller, AtaDiskRecord* disk) {
    stepWearCountdown(controller, disk);
    // The gauge runs before the verdict so that a worn-out drive found in this poll already counts below.
    evaluateWear(disk);
    DWORD exceeded = 0;
    DWORD result = smartStatus(disk->handle, &exceeded);
    AtaDiskPublished& p = disk->published;
    // The poll's own buffer could not be allocated: the disk was not asked, and what was published of it stands.
    if (result == kRequestNotSent) return result;
    if (result != 0)
        p.status = kDiskStatusCommandFailedOrFailed;
    else if (exceeded != 0)
        p.status = kDiskStatusThresholdOrDegraded;
    else if (p.status != kDiskStatusWornOut)
        p.status = kDiskStatusOk;
    p.condition = diskConditionFromStatus(p.status);
    return result;
}
