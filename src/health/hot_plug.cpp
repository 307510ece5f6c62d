#include "health/hot_plug.h"

#include "dataset/key_table.h"
#include "dataset/publish.h"
#include "dataset/record_lists.h"
#include "device/device_access.h"
#include "discovery/build_disk.h"
#include "platform/csmi_layout.h"
#include "platform/event_codes.h"
#include "platform/vlmmdisk.h"
#include "platform/vlstrutl.h"

namespace {

static_assert(kCsmiPhyInfoPhys + kCsmiPhyInfoMaxEntries * kCsmiPhyEntrySize == kCsmiPhyInfoSize);

DWORD phyEntry(DWORD phy) { return kCsmiPhyInfoPhys + phy * kCsmiPhyEntrySize; }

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
        for (DWORD p = 0; p < phys; ++p) {
            const BYTE phy = static_cast<BYTE>(p);
            const bool attached =
                csmiRead8(phyInfo, phyEntry(p) + kCsmiPhyAttached + kCsmiIdentityDeviceType) == kCsmiDeviceEnd;
            if (attached) --remaining;
            AtaDiskRecord* disk = findDiskByPhy(controller->disks, phy);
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
                const BYTE changeCount = csmiRead8(phyInfo, phyEntry(p) + kCsmiPhyChangeCount);
                if (changeCount != handle->phyChangeCount) {
                    handle->phyChangeCount = changeCount;
                    changed = 1;
                }
                continue;
            }
            if (!attached) continue;
            DeviceHandle* handle = nullptr;
            if (openCsmi(controller->primaryPort, phy, &handle) != 0) continue;
            // A device that does not answer IDENTIFY yet is tried again on the next pass.
            if (buildDisk(handle, controller, dataSet) != 0) closeDeviceHandle(handle);
            changed = 1;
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
    if (mismatch) {
        // Emptying the AtaDisk key makes the next publication write every disk afresh, whatever count the
        // shrink-aware writer remembers.
        HKEY systemKey = nullptr;
        LONG opened = RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &systemKey);
        if (opened != ERROR_SUCCESS) {
            VlmMgmtReportError(kEventKeyNotOpened, nullptr, static_cast<DWORD>(opened));
        } else {
            resetKey(systemKey, kSlotAtaDisk);
            RegCloseKey(systemKey);
        }
    }
    return changed;
}
