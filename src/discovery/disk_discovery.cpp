#include "discovery/disk_discovery.h"

#include "dataset/record_lists.h"
#include "device/device_access.h"
#include "discovery/build_disk.h"
#include "discovery/xide_controller_identity.h"
#include "platform/csmi_layout.h"
#include "platform/vlmmdisk.h"

namespace {

BYTE attachedDeviceType(const BYTE* phyInfo, DWORD phy) {
    return csmiRead8(phyInfo, kCsmiPhyInfoPhys + phy * kCsmiPhyEntrySize + kCsmiPhyAttached + kCsmiIdentityDeviceType);
}
static_assert(kCsmiPhyInfoPhys + kCsmiPhyInfoMaxEntries * kCsmiPhyEntrySize == kCsmiPhyInfoSize);

}  // namespace

void discoverXideDisks(BYTE drive, ControllerRecord* controller, DataSet* dataSet) {
    // The controller's physical drives are its logical drives, all leading to the same members: the first drive
    // that yields a disk is the only one used.
    if (controller->disks != nullptr) return;
    // A drive that yielded no disk gives way to the next one, which becomes the controller's handle.
    if (controller->controllerHandle != nullptr) {
        closeDeviceHandle(controller->controllerHandle);
        controller->controllerHandle = nullptr;
    }
    openPhysicalDrive(drive, &controller->controllerHandle);
    identifyXideController(controller);
    for (BYTE device = 0; device < kXideMemberDevices; ++device) {
        DeviceHandle* disk = nullptr;
        if (openPhysicalDriveDevice(drive, device, &disk) != 0) continue;
        if (buildDisk(disk, controller, dataSet) != 0) closeDeviceHandle(disk);
    }
}

void discoverCsmiDisks(DWORD port, ControllerRecord* controller, DataSet* dataSet) {
    // The controller's physical drives all lead to the same phys; the first that finds disks is the only one.
    if (controller->disks != nullptr) return;
    BYTE* phyInfo = nullptr;
    if (allocZeroed(kCsmiPhyInfoSize, reinterpret_cast<void**>(&phyInfo)) != 0) return;
    if (CsmiSasGetPhyInfo(csmiHandle(controller->controllerHandle), phyInfo) == 0) {
        // Controllers have reported more phys than the reply's 32 entries; only the entries it holds are read.
        DWORD phys = csmiRead8(phyInfo, kCsmiPhyInfoNumberOfPhys);
        if (phys > kCsmiPhyInfoMaxEntries) phys = kCsmiPhyInfoMaxEntries;
        for (DWORD phy = 0; phy < phys; ++phy) {
            if (attachedDeviceType(phyInfo, phy) != kCsmiDeviceEnd) continue;
            DeviceHandle* disk = nullptr;
            if (openCsmi(port, static_cast<BYTE>(phy), &disk) != 0) continue;
            if (buildDisk(disk, controller, dataSet) != 0) closeDeviceHandle(disk);
        }
    }
    release(phyInfo);
}

DWORD discoverAtaDisks(DataSet* dataSet) {
    for (unsigned drive = 0; drive < kPhysicalDrivesTried; ++drive) {
        DeviceHandle* handle = nullptr;
        if (openPhysicalDrive(static_cast<BYTE>(drive), &handle) != 0) continue;
        BYTE port = handle->scsiAddress.PortNumber;
        ControllerRecord* controller = findControllerByPort(dataSet->controllers, port);
        if (controller == nullptr) {
            closeDeviceHandle(handle);
            continue;
        }
        switch (controller->kind) {
            case kKindXideRaid:
                discoverXideDisks(BYTE(drive), controller, dataSet);
                closeDeviceHandle(handle);
                break;
            case kKindCsmiRaid:
                // The drive is one of the controller's volumes; its disks are the end devices on the phys.
                discoverCsmiDisks(port, controller, dataSet);
                closeDeviceHandle(handle);
                break;
            default:
                if (buildDisk(handle, controller, dataSet) != 0) closeDeviceHandle(handle);
                break;
        }
    }
    return 0;
}
