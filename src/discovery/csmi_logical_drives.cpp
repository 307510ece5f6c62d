#include "discovery/csmi_logical_drives.h"

#include <cstring>

#include "dataset/ata_string.h"
#include "dataset/record_lists.h"
#include "discovery/logical_drives.h"
#include "platform/csmi_layout.h"
#include "platform/vlmmdisk.h"

namespace {

struct RaidTypeLevel {
    BYTE raidType;
    BYTE raidLevel;
};
// RAID 6, RAID 50 and RAID 1E have no level of their own in the published record: they are "other".
constexpr RaidTypeLevel kRaidTypeLevels[] = {{kCsmiRaidType0, kRaidLevel0},   {kCsmiRaidType1, kRaidLevel1},
                                             {kCsmiRaidType10, kRaidLevel10}, {kCsmiRaidType5, kRaidLevel5},
                                             {kCsmiRaidType15, kRaidLevel15}, {kCsmiRaidTypeVolume, kRaidLevelVolume}};

BYTE csmiRaidLevelOf(BYTE raidType) {
    for (const RaidTypeLevel& t : kRaidTypeLevels)
        if (t.raidType == raidType) return t.raidLevel;
    return kRaidLevelOther;
}

BYTE driveStatusOf(BYTE setStatus) {
    switch (setStatus) {
        case kCsmiRaidSetOk: return kDriveStatusOk;
        case kCsmiRaidSetDegraded: return kDriveStatusDegraded;
        case kCsmiRaidSetRebuilding: return kDriveStatusRebuilding;
        case kCsmiRaidSetFailed: return kDriveStatusFailed;
        default: return kDriveStatusOther;
    }
}

// The entries of one answer that may be read: below bDriveCount and inside the buffer. 0xF1 ("too big") and
// 0xF2 ("suppressed") are codes, not counts: the entries behind them would be those of the set answered before.
DWORD readableEntries(const BYTE* configuration, DWORD size) {
    const BYTE count = csmiRead8(configuration, kCsmiRaidConfigDriveCount);
    if (count == kCsmiDriveCountTooBig || count == kCsmiDriveCountSuppressed) return 0;
    const DWORD room = size < kCsmiRaidConfigDrives ? 0 : (size - kCsmiRaidConfigDrives) / kCsmiRaidDriveSize;
    return count < room ? count : room;
}

const BYTE* driveEntry(const BYTE* configuration, DWORD i) {
    return configuration + kCsmiRaidConfigDrives + i * kCsmiRaidDriveSize;
}

// A disk's status and condition from its drive entry; a rebuilding drive also names the set's rebuilding disk.
void applyDriveStatus(AtaDiskRecord* disk, BYTE driveStatus, LogicalDrivePublished& set) {
    AtaDiskPublished& p = disk->published;
    switch (driveStatus) {
        case kCsmiDriveStatusRebuilding: set.rebuildingDisk = p.diskIndex; [[fallthrough]];
        case kCsmiDriveStatusOk:
            p.status = kDiskStatusOk;
            p.condition = kConditionOk;
            break;
        case kCsmiDriveStatusFailed:
            p.status = kDiskStatusCommandFailedOrFailed;
            p.condition = kConditionFailed;
            break;
        case kCsmiDriveStatusDegraded:
            p.status = kDiskStatusThresholdOrDegraded;
            p.condition = kConditionDegraded;
            break;
        default: break;
    }
}

// A full set takes no further value (addToSet); the disk keeps its marks all the same.
void applyDriveUsage(AtaDiskRecord* disk, BYTE usage, LogicalDrivePublished& set) {
    AtaDiskPublished& p = disk->published;
    switch (usage) {
        case kCsmiUsageMember:
            p.raidMembership = kMemberYes;
            addToSet(set.memberSet, kByteSetCapacity, p.diskIndex);
            break;
        case kCsmiUsageSpare:
            p.raidMembership = kMemberYes;
            p.spareMark = kMemberYes;
            addToSet(set.spareSet, kByteSetCapacity, p.diskIndex);
            break;
        default:
            p.raidMembership = kMemberNo;
            addToSet(set.memberSet, kByteSetCapacity, p.diskIndex);
            break;
    }
}

}  // namespace

DWORD csmiRaidConfigSize(DWORD maxDrivesPerSet) {
    const DWORD room = maxDrivesPerSet < kCsmiRaidDrivesRoom ? maxDrivesPerSet : kCsmiRaidDrivesRoom;
    return kCsmiRaidConfigDrives + room * kCsmiRaidDriveSize;
}
static_assert(kCsmiRaidConfigDrives + kCsmiRaidDrivesRoom * kCsmiRaidDriveSize == 34744);

AtaDiskRecord* findDiskBySerial(AtaDiskRecord* disks, const BYTE* entry) {
    char serial[kCsmiRaidDriveSerialNumberSize + 1] = {};
    std::memcpy(serial, entry + kCsmiRaidDriveSerialNumber, kCsmiRaidDriveSerialNumberSize);
    trimTrailingBlanks(serial);
    for (AtaDiskRecord* d = disks; d != nullptr; d = d->next)
        if (std::strcmp(d->published.serialNumber, serial) == 0) return d;
    return nullptr;
}

DWORD fillCsmiLogicalDrive(ControllerRecord* controller, LogicalDriveRecord* record, const BYTE* configuration,
                           DWORD size) {
    LogicalDrivePublished& p = record->published;
    p.controllerSlot = static_cast<BYTE>(controller->published.pciSlot & 0xFF);
    std::memcpy(p.controllerModel, controller->published.model, sizeof p.controllerModel);
    static_assert(sizeof p.controllerModel == sizeof controller->published.model);
    p.rebuildingDisk = 255;
    p.status = kDriveStatusOther;
    p.condition = kConditionOther;
    p.raidLevel = csmiRaidLevelOf(csmiRead8(configuration, kCsmiRaidConfigRaidType));
    p.capacityMB = readLe32(configuration, kCsmiRaidConfigCapacityMb);
    p.stripeSize = readLe32(configuration, kCsmiRaidConfigStripeSizeKb);
    std::memset(p.memberSet, 0, sizeof p.memberSet);
    std::memset(p.spareSet, 0, sizeof p.spareSet);

    const DWORD entries = readableEntries(configuration, size);
    for (DWORD i = 0; i < entries; ++i) {
        const BYTE* entry = driveEntry(configuration, i);
        AtaDiskRecord* disk = findDiskBySerial(controller->disks, entry);
        if (disk == nullptr) continue;
        applyDriveStatus(disk, csmiRead8(entry, kCsmiRaidDriveStatus), p);
        applyDriveUsage(disk, csmiRead8(entry, kCsmiRaidDriveUsage), p);
    }

    p.status = driveStatusOf(csmiRead8(configuration, kCsmiRaidConfigStatus));
    if (p.status == kDriveStatusRebuilding) {
        // Only the first rebuilding entry is tried; when it names no disk, the walk above decided.
        for (DWORD i = 0; i < entries; ++i) {
            const BYTE* entry = driveEntry(configuration, i);
            if (csmiRead8(entry, kCsmiRaidDriveStatus) != kCsmiDriveStatusRebuilding) continue;
            if (const AtaDiskRecord* disk = findDiskBySerial(controller->disks, entry))
                p.rebuildingDisk = disk->published.diskIndex;
            break;
        }
    }
    p.condition = driveConditionFromStatus(p.status);
    return 0;
}

DWORD refreshCsmiLogicalDrives(ControllerRecord* controller) {
    for (AtaDiskRecord* d = controller->disks; d != nullptr; d = d->next) d->published.spareMark = kMemberNo;

    const HANDLE handle = csmiHandle(controller->controllerHandle);
    BYTE info[kCsmiRaidInfoSize] = {};
    DWORD result = CsmiSasGetRaidInfo(handle, info);
    if (result != 0) return result;
    const DWORD sets = readLe32(info, kCsmiRaidInfoNumRaidSets);
    const DWORD size = csmiRaidConfigSize(readLe32(info, kCsmiRaidInfoMaxDrivesPerSet));

    BYTE* configuration = nullptr;
    result = allocZeroed(size, reinterpret_cast<void**>(&configuration));
    if (result != 0) return result;
    DWORD found = 0;
    DWORD index = 0;
    for (; found < sets && index < kCsmiRaidSetIndexes; ++index) {
        const BYTE setIndex = static_cast<BYTE>(index);
        LogicalDriveRecord* record = findByIndex(controller->logicalDrives, setIndex);
        writeLe32(configuration, kCsmiRaidConfigRaidSetIndex, index);
        const bool exists = CsmiSasGetRaidConfig(handle, size, configuration) == 0 &&
                            csmiRead8(configuration, kCsmiRaidConfigDriveCount) != 0;
        if (!exists) {
            if (record != nullptr) controller->logicalDrives = removeAndRelease(controller->logicalDrives, record);
            continue;
        }
        ++found;
        if (record == nullptr) {
            result = createLogicalDrive(controller->published.controllerIndex, &record);
            if (result != 0) {
                release(configuration);
                return result;
            }
            record->published.logicalDriveIndex = setIndex;
            controller->logicalDrives = insertByIndex(controller->logicalDrives, record);
        }
        fillCsmiLogicalDrive(controller, record, configuration, size);
    }
    // The walk ends once it found as many sets as the driver counts, so a set deleted at the highest index, or
    // one a lowered count no longer reaches, would stay published for good: each record above the last index
    // examined is asked once more by its own index, removed when the controller does not answer it as a set and
    // refreshed when it does. Without such records the requests are the walk's alone.
    for (LogicalDriveRecord* record = controller->logicalDrives; record != nullptr;) {
        LogicalDriveRecord* next = record->next;
        const DWORD setIndex = record->published.logicalDriveIndex;
        if (setIndex >= index) {
            writeLe32(configuration, kCsmiRaidConfigRaidSetIndex, setIndex);
            const bool exists = CsmiSasGetRaidConfig(handle, size, configuration) == 0 &&
                                csmiRead8(configuration, kCsmiRaidConfigDriveCount) != 0;
            if (exists)
                fillCsmiLogicalDrive(controller, record, configuration, size);
            else
                controller->logicalDrives = removeAndRelease(controller->logicalDrives, record);
        }
        record = next;
    }
    release(configuration);
    return 0;
}
