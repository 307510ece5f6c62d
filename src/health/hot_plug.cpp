#include "health/hot_plug.h"

#include <cstring>

#include "dataset/ata_string.h"
#include "dataset/publish.h"
#include "dataset/record_lists.h"
#include "device/ata_transport.h"
#include "device/device_access.h"
#include "device/identify_layout.h"
#include "discovery/build_disk.h"
#include "platform/csmi_layout.h"
#include "platform/vlmmdisk.h"

namespace {

static_assert(kCsmiPhyInfoPhys + kCsmiPhyInfoMaxEntries * kCsmiPhyEntrySize == kCsmiPhyInfoSize);

DWORD phyEntry(DWORD phy) { return kCsmiPhyInfoPhys + phy * kCsmiPhyEntrySize; }

enum class PhyDisk { same, another, notAnswered };

// A moved change count on an attached phy may mean another disk in the slot: a failed disk is swapped between two
// checks without a check seeing the phy empty. The device is asked once more for the IDENTIFY the record was built
// from; a serial number other than the record's is another disk. A device that does not answer (the request or
// its buffer failed) has not told which: its record stays and the count is not taken, so the next pass asks again.
PhyDisk diskOnThePhy(const AtaDiskRecord* disk) {
    BYTE data[kIdentifyDataSize] = {};
    if (identify(disk->handle, data) != 0) return PhyDisk::notAnswered;
    char serial[sizeof disk->published.serialNumber] = {};
    static_assert(sizeof serial == kIdentifySerialLength + 1);
    ataString(serial, identifyText(data, kIdentifyWordSerial), kIdentifySerialLength);
    return std::strcmp(serial, disk->published.serialNumber) != 0 ? PhyDisk::another : PhyDisk::same;
}

// A new device on a phy without a record: a record is built for it with the next diskIndex, holding the change
// count of the pass that built it, so that the next pass does not take its own build for a change. False when no
// handle could be opened on the phy, which changes nothing.
bool buildOnPhy(ControllerRecord* controller, BYTE phy, BYTE changeCount, DataSet* dataSet) {
    DeviceHandle* handle = nullptr;
    if (openCsmi(controller->primaryPort, phy, &handle) != 0) return false;
    handle->phyChangeCount = changeCount;
    // A device that does not answer IDENTIFY yet is tried again on the next pass.
    if (buildDisk(handle, controller, dataSet) != 0) closeDeviceHandle(handle);
    return true;
}

// Walks one controller's phys against its disks. The counts compared are those from before this pass changed the
// list, so the pass that adds or removes a disk still sees the disagreement that caused it.
DWORD reconcileController(ControllerRecord* controller, DataSet* dataSet, bool* mismatch) {
    DWORD changed = 0;
    int32_t remaining = 0;
    for (const AtaDiskRecord* d = controller->disks; d != nullptr; d = d->next) ++remaining;

    // A local area: a wake must not depend on the heap, and the reply is read before the next wake.
    BYTE phyInfo[kCsmiPhyInfoSize] = {};
    if (CsmiSasGetPhyInfo(csmiHandle(controller->controllerHandle), phyInfo) == 0) {
        // Drivers have reported more phys than the 32 entries the reply holds; only those entries are read.
        DWORD phys = csmiRead8(phyInfo, kCsmiPhyInfoNumberOfPhys);
        if (phys > kCsmiPhyInfoMaxEntries) phys = kCsmiPhyInfoMaxEntries;
        // Every phy a disk can be on is looked at: a phy the controller no longer lists reports no device, so a
        // disk there is missed and then removed like a pulled one, instead of staying published for good.
        for (DWORD p = 0; p < kCsmiPhyInfoMaxEntries; ++p) {
            const BYTE phy = static_cast<BYTE>(p);
            const bool attached = p < phys && csmiRead8(phyInfo, phyEntry(p) + kCsmiPhyAttached +
                                                                     kCsmiIdentityDeviceType) == kCsmiDeviceEnd;
            if (attached) --remaining;
            AtaDiskRecord* disk = findDiskByPhy(controller->disks, phy);
            const BYTE changeCount = p < phys ? csmiRead8(phyInfo, phyEntry(p) + kCsmiPhyChangeCount) : 0;
            if (disk != nullptr) {
                DeviceHandle* handle = disk->handle;
                if (attached) {
                    handle->phyPresence = kPhyPresent;
                } else if (handle->phyPresence == kPhyPresent) {
                    // One miss is forgiven: a disk reseated between two checks keeps its record.
                    handle->phyPresence = kPhyMissedOnce;
                } else {
                    removeDisk(controller, disk);
                    changed = 1;
                    continue;
                }
                // A phy beyond the count has no entry to read a change count from.
                if (p >= phys) continue;
                if (changeCount != handle->phyChangeCount) {
                    const PhyDisk onThePhy = attached ? diskOnThePhy(disk) : PhyDisk::same;
                    if (onThePhy == PhyDisk::notAnswered) continue;
                    changed = 1;
                    if (onThePhy == PhyDisk::another) {
                        // The old record goes and the disk in the slot is built as a plugged one.
                        removeDisk(controller, disk);
                        buildOnPhy(controller, phy, changeCount, dataSet);
                        continue;
                    }
                    handle->phyChangeCount = changeCount;
                }
                continue;
            }
            if (attached && buildOnPhy(controller, phy, changeCount, dataSet)) changed = 1;
        }
    }
    if (remaining != 0) *mismatch = true;
    return changed;
}

}  // namespace

DWORD reconcileHotPlug(DataSet* dataSet) {
    DWORD changed = 0;
    bool mismatch = false;
    for (ControllerRecord* c = dataSet->controllers; c != nullptr; c = c->next) {
        if (c->kind != kKindCsmiRaid) continue;
        if (reconcileController(c, dataSet, &mismatch) != 0) changed = 1;
    }
    // The disk values are written afresh by the next publication, whatever count the shrink-aware writer
    // remembers; until then readers keep what was published.
    if (mismatch) markAtaDiskReset();
    return changed;
}
