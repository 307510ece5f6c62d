// The CSMI RAID configuration decoder (fillCsmiLogicalDrive) on one GET_RAID_CONFIG buffer. The input's first byte
// is the controller's uMaxDrivesPerSet, which sizes the buffer as the logical drive refresh sizes it; the rest is
// the buffer from its IOCTL header on. The controller holds the disks of the example's RAID set, so that entries
// naming them are followed into the disks' marks.
#include <cstdint>
#include <cstring>

#include "dataset/record_lists.h"
#include "dataset/records.h"
#include "discovery/csmi_logical_drives.h"
#include "exact_buffer.h"

namespace {

ControllerRecord* controllerWithDisks() {
    static const char* const kSerials[] = {"9QM1ABCD", "9QM1EFGH", "9QM1IJKL"};
    ControllerRecord* controller = nullptr;
    if (createController(&controller) != 0) return nullptr;
    for (const char* serial : kSerials) {
        AtaDiskRecord* disk = nullptr;
        if (createAtaDisk(0, &disk) != 0) break;
        std::strncpy(disk->published.serialNumber, serial, sizeof disk->published.serialNumber - 1);
        controller->disks = insertByIndex(controller->disks, disk);
    }
    return controller;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static ControllerRecord* controller = controllerWithDisks();
    if (size == 0 || controller == nullptr) return 0;
    DWORD bufferSize = csmiRaidConfigSize(data[0]);
    ExactBuffer configuration(data + 1, size - 1, bufferSize);
    LogicalDriveRecord* record = nullptr;
    if (createLogicalDrive(0, &record) != 0) return 0;
    fillCsmiLogicalDrive(controller, record, configuration.get(), bufferSize);
    removeAndRelease(record, record);
    return 0;
}
