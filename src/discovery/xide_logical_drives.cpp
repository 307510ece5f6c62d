// The logical drives of XIDE RAID controllers: logical drives 0 to 7 asked one by one, records created for the
// ones that answer and removed for the ones that stop answering, member and spare disks found by model and serial.
#include "discovery/xide_logical_drives.h"

#include <cstring>

#include "dataset/ata_string.h"
#include "dataset/record_lists.h"
#include "device/xide_layout.h"
#include "device/xide_request.h"
#include "discovery/disk_name.h"
#include "discovery/logical_drives.h"

namespace {

constexpr DWORD kXideLogicalDriveIndexes = 8;

BYTE xideRaidLevelOf(DWORD level) {
    switch (level) {
        case kXideRaidLevel0: return kRaidLevel0;
        case kXideRaidLevel1: return kRaidLevel1;
        case kXideRaidLevel10: return kRaidLevel10;
        default: return kRaidLevelOther;
    }
}

DWORD boundedCount(DWORD count, DWORD room) { return count < room ? count : room; }

}  // namespace

AtaDiskRecord* findDiskByModelAndSerial(AtaDiskRecord* disks, const BYTE* entry) {
    char model[kXideEntryModelLength + 1] = {};
    char serial[kXideEntrySerialLength + 1] = {};
    std::memcpy(model, entry + kXideEntryModel, kXideEntryModelLength);
    std::memcpy(serial, entry + kXideEntrySerial, kXideEntrySerialLength);
    trimTrailingBlanks(model);
    trimTrailingBlanks(serial);
    static_assert(sizeof AtaDiskPublished{}.model == sizeof model);
    static_assert(sizeof AtaDiskPublished{}.serialNumber == sizeof serial);
    for (AtaDiskRecord* d = disks; d != nullptr; d = d->next)
        if (std::strcmp(d->published.model, model) == 0 && std::strcmp(d->published.serialNumber, serial) == 0)
            return d;
    return nullptr;
}

DWORD markXideSpares(ControllerRecord* controller) {
    BYTE list[kXideSpareListSize] = {};
    DWORD result = xideSpareList(controller->controllerHandle, list);
    if (result == 0 && readLe32(list, kXideSpareListMarker) == kXideSpareListValid) {
        // Controllers have reported more spares than the reply's 8 entries hold; only those entries are read.
        DWORD count = boundedCount(readLe32(list, kXideSpareCount), kXideSpareMaxEntries);
        for (DWORD i = 0; i < count; ++i) {
            AtaDiskRecord* disk =
                findDiskByModelAndSerial(controller->disks, list + kXideSpareEntries + i * kXideEntrySize);
            if (disk != nullptr) disk->published.spareMark = kMemberYes;
        }
    }
    return result;
}

DWORD fillXideLogicalDrive(ControllerRecord* controller, LogicalDriveRecord* record, const BYTE* reply) {
    LogicalDrivePublished& p = record->published;
    p.controllerSlot = static_cast<BYTE>(controller->published.pciSlot & 0xFF);
    static_assert(sizeof p.controllerModel == sizeof controller->published.model);
    std::memcpy(p.controllerModel, controller->published.model, sizeof p.controllerModel);
    p.rebuildingDisk = 255;
    p.status = kDriveStatusOther;
    p.condition = kConditionOther;
    p.raidLevel = xideRaidLevelOf(readLe32(reply, kXideDriveRaidLevel));
    p.capacityMB = readLe32(reply, kXideDriveSize) >> 10;
    p.stripeSize = readLe32(reply, kXideDriveStripe) >> 1;

    // Only the 4 member entries the reply holds are read, whatever count the controller reports.
    DWORD members = boundedCount(readLe32(reply, kXideDriveMemberCount), kXideDriveMaxMembers);
    std::memset(p.memberSet, 0, sizeof p.memberSet);
    for (DWORD i = 0; i < members; ++i) {
        AtaDiskRecord* disk =
            findDiskByModelAndSerial(controller->disks, reply + kXideDriveMembers + i * kXideEntrySize);
        if (disk == nullptr) continue;
        disk->published.raidMembership = kMemberYes;
        addToSet(p.memberSet, kByteSetCapacity, disk->published.diskIndex);
    }
    // The controller's spares stand by for every mirrored drive; a stripe set has none.
    std::memset(p.spareSet, 0, sizeof p.spareSet);
    if (p.raidLevel == kRaidLevel1 || p.raidLevel == kRaidLevel10) {
        for (AtaDiskRecord* d = controller->disks; d != nullptr; d = d->next)
            if (d->published.spareMark == kMemberYes) addToSet(p.spareSet, kByteSetCapacity, d->published.diskIndex);
    }

    switch (readLe32(reply, kXideDriveState)) {
        case kXideDriveOk: p.status = kDriveStatusOk; break;
        case kXideDriveDegraded:
            p.status = kDriveStatusDegraded;
            // A degraded drive with a member being rebuilt is rebuilding; only the first such member is looked at.
            for (DWORD i = 0; i < members; ++i) {
                const BYTE* entry = reply + kXideDriveMembers + i * kXideEntrySize;
                if (readLe32(entry, kXideEntryMemberState) != kXideMemberRebuilding) continue;
                p.status = kDriveStatusRebuilding;
                AtaDiskRecord* disk = findDiskByModelAndSerial(controller->disks, entry);
                if (disk != nullptr) p.rebuildingDisk = disk->published.diskIndex;
                break;
            }
            break;
        case kXideDriveFailed: p.status = kDriveStatusFailed; break;
        default: p.status = kDriveStatusOther; break;
    }
    p.condition = driveConditionFromStatus(p.status);
    return 0;
}

DWORD refreshXideLogicalDrives(ControllerRecord* controller) {
    for (AtaDiskRecord* d = controller->disks; d != nullptr; d = d->next) d->published.spareMark = kMemberNo;
    markXideSpares(controller);

    BYTE reply[kXideLogicalDriveSize];
    DWORD result = 0;
    for (DWORD index = 0; index < kXideLogicalDriveIndexes; ++index) {
        LogicalDriveRecord* record = findByIndex(controller->logicalDrives, static_cast<BYTE>(index));
        std::memset(reply, 0, sizeof reply);
        bool exists = xideLogicalDrive(controller->controllerHandle, index, reply) == 0 &&
                      readLe32(reply, kXideDriveAbsent) != kXideDriveAbsentValue &&
                      readLe32(reply, kXideDriveExists) != 0;
        if (!exists) {
            if (record != nullptr) controller->logicalDrives = removeAndRelease(controller->logicalDrives, record);
            continue;
        }
        if (record == nullptr) {
            result = createLogicalDrive(controller->published.controllerIndex, &record);
            if (result != 0) break;  // the indexes left keep their records as they are
            record->published.logicalDriveIndex = static_cast<BYTE>(index);
            controller->logicalDrives = insertByIndex(controller->logicalDrives, record);
            formatDiskName(controller->controllerHandle, index, record->published.osDiskName);
        }
        fillXideLogicalDrive(controller, record, reply);
    }
    return result;
}
