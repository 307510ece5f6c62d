#include "health/refresh.h"

#include "dataset/publish.h"
#include "discovery/logical_drives.h"
#include "health/disk_poll.h"
#include "platform/csmi_layout.h"
#include "platform/vlmmdisk.h"

namespace {

inline BYTE maxByte(BYTE a, BYTE b) { return a > b ? a : b; }

// A failed member of a logical drive makes its controller degraded, not failed: the drive still serves data.
BYTE diskContribution(const AtaDiskRecord* disk) {
    if (disk->published.raidMembership == kMemberYes && disk->published.condition == kConditionFailed)
        return kConditionDegraded;
    return disk->published.condition;
}

}  // namespace

BYTE csmiControllerStatus(const ControllerRecord* controller) {
    // Zeroed: the library fills only the header, and the rest would carry this stack's old bytes to the driver.
    BYTE buffer[kCsmiStatusBufferSize] = {};
    if (CsmiSasGetControllerStatus(csmiHandle(controller->controllerHandle), buffer) != 0)
        return kControllerStatusOther;
    switch (readLe32(buffer, kCsmiStatusStatus)) {
        case kCsmiControllerGood: return kControllerStatusOk;
        case kCsmiControllerFailed: return kControllerStatusFailed;
        default: return kControllerStatusOther;
    }
}

DWORD refresh(DataSet* dataSet, bool withRevisions) {
    BYTE overall = kConditionOther;
    for (ControllerRecord* c = dataSet->controllers; c != nullptr; c = c->next) {
        ControllerPublished& p = c->published;
        c->pollIntervalSeconds = dataSet->header.pollIntervalSeconds;
        p.condition = kConditionOther;
        p.controllerStatus = kControllerStatusOther;
        p.controllerStatusRollup = kControllerStatusOther;
        if (c->kind == kKindCsmiRaid) p.controllerStatus = csmiControllerStatus(c);
        p.controllerStatusRollup = maxByte(p.controllerStatus, p.controllerStatusRollup);
        p.condition = maxByte(p.controllerStatusRollup, p.condition);
        // May add or remove logical drives and mark member and spare disks before the disks are looked at.
        refreshLogicalDrives(c);
        for (const LogicalDriveRecord* l = c->logicalDrives; l != nullptr; l = l->next)
            p.condition = maxByte(l->published.condition, p.condition);
        for (AtaDiskRecord* d = c->disks; d != nullptr; d = d->next) {
            // A poll's outcome is the status and condition it leaves in the disk; its result adds nothing here.
            if (d->pollStatus != 0) pollDisk(c, d);
            p.condition = maxByte(diskContribution(d), p.condition);
        }
        overall = maxByte(p.condition, overall);
    }

    DWORD result = publishAll(dataSet);
    // "MibStats" only when the overall condition changed; its result replaces the list writers' result. The new
    // condition counts as published only once "MibStats" holds it: after a failed write the old one is kept, so
    // the next refresh finds the change again and writes it, instead of leaving the old condition published.
    if (dataSet->header.overallCondition != overall) {
        BYTE published = dataSet->header.overallCondition;
        dataSet->header.overallCondition = overall;
        bool written = false;
        result = publishHeader(&dataSet->header, &written);
        if (!written) dataSet->header.overallCondition = published;
    }
    if (result == 0 && withRevisions) result = publishRevisions();
    return result;
}
