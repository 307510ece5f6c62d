#include <atomic>
#include <cstring>

#include "dataset/records.h"

namespace {
// Shared by discovery and hot-plug for the life of the loaded library: a disk that comes back gets a new index.
BYTE g_nextDiskIndex = 0;
const char kDefaultControllerModel[] = "Unknown IDE Controller";
}  // namespace

BYTE takeDiskIndex() { return g_nextDiskIndex++; }

DWORD monitoredDisks(const DataSet* dataSet) {
    return std::atomic_ref<const DWORD>(dataSet->monitoredDiskCount).load(std::memory_order_acquire);
}

void countMonitoredDisk(DataSet* dataSet) {
    std::atomic_ref<DWORD>(dataSet->monitoredDiskCount).fetch_add(1, std::memory_order_acq_rel);
}

DWORD createController(ControllerRecord** controller) {
    DWORD result = allocRecord(controller);
    if (result != 0) return result;
    ControllerRecord* c = *controller;
    c->published.condition = kConditionOther;
    std::memcpy(c->published.model, kDefaultControllerModel, sizeof kDefaultControllerModel);
    c->published.pciSlot = kUnknown32;
    c->primaryPort = kPortNone;
    c->secondaryPort = kPortNone;
    return 0;
}

DWORD createAtaDisk(BYTE controllerIndex, AtaDiskRecord** disk) {
    DWORD result = allocRecord(disk);
    if (result != 0) return result;
    AtaDiskPublished& p = (*disk)->published;
    p.controllerIndex = controllerIndex;
    p.diskIndex = takeDiskIndex();
    p.status = kDiskStatusOther;
    p.condition = kConditionOther;
    p.smartCapable = kMarkNo;
    p.raidMembership = kMemberNo;
    p.spareMark = kMemberNo;
    p.wearStatus = 1;
    p.powerOnHours = kUnknown32;
    p.wearUsed = kUnknown32;
    p.remainingHours = kUnknown32;
    p.wearStatusCopy = 2;
    return 0;
}

DWORD createAtapiDevice(BYTE controllerIndex, AtapiDeviceRecord** device) {
    DWORD result = allocRecord(device);
    if (result != 0) return result;
    (*device)->published.controllerIndex = controllerIndex;
    return 0;
}

DWORD createLogicalDrive(BYTE controllerIndex, LogicalDriveRecord** drive) {
    DWORD result = allocRecord(drive);
    if (result != 0) return result;
    (*drive)->published.controllerIndex = controllerIndex;
    (*drive)->published.rebuildingDisk = 255;
    return 0;
}

BYTE diskConditionFromStatus(BYTE status) {
    switch (status) {
        case kDiskStatusOk: return kConditionOk;
        case kDiskStatusThresholdOrDegraded:
        case kDiskStatusWornOut: return kConditionDegraded;
        case kDiskStatusCommandFailedOrFailed: return kConditionFailed;
        default: return kConditionOther;
    }
}

BYTE driveConditionFromStatus(BYTE status) {
    switch (status) {
        case kDriveStatusFailed: return kConditionFailed;
        case kDriveStatusDegraded:
        case kDriveStatusRebuilding: return kConditionDegraded;
        case kDriveStatusOk: return kConditionOk;
        default: return kConditionOther;
    }
}
