#include "discovery/build_disk.h"

#include <cstring>

#include "dataset/ata_string.h"
#include "dataset/record_lists.h"
#include "device/ata_transport.h"
#include "device/identify_layout.h"
#include "discovery/disk_name.h"
#include "health/disk_poll.h"

namespace {

// A device is taken as serial only when word 76's reserved bit 0 is clear and it claims at least 1.5 Gb/s:
// parallel devices answer 0xFFFF or 0 there.
static_assert(kIdentifyDataSize == kIdentifySize);

// A transfer-mode rule: it applies when its condition holds, and then the selected-mode byte must be exactly one
// of its bits. A byte with no bit, or with two, is a device answer that names no mode: transferMode stays "other"
// and no later rule is tried, so a device is never reported at a slower mode than the one it runs.
struct ModeRule {
    BYTE firstMode;  // transferMode of bit 0
    unsigned modes;  // bits 0 .. modes - 1 are listed
};
constexpr ModeRule kUltraDmaRule = {kTransferModeUltraDma0, 6};          // modes 0-5
constexpr ModeRule kMultiwordDmaRule = {kTransferModeMultiwordDma0, 3};  // modes 0-2
constexpr ModeRule kPioRule = {kTransferModePio0, 5};                    // modes 0-4

BYTE modeFromSelected(const ModeRule& rule, BYTE selected) {
    for (unsigned bit = 0; bit < rule.modes; ++bit)
        if (selected == (1u << bit)) return static_cast<BYTE>(rule.firstMode + bit);
    return kTransferModeOther;
}

BYTE lowByte(WORD word) { return static_cast<BYTE>(word & 0xFF); }
BYTE highByte(WORD word) { return static_cast<BYTE>(word >> 8); }

BYTE parallelTransferMode(const BYTE* data) {
    WORD ultra = identifyWord(data, kIdentifyWordUltraDma);
    if (identifyBit(data, kIdentifyWordValidity, kIdentifyValidWord88) && lowByte(ultra) != 0 && highByte(ultra) != 0)
        return modeFromSelected(kUltraDmaRule, highByte(ultra));
    WORD multiword = identifyWord(data, kIdentifyWordMultiwordDma);
    if (lowByte(multiword) != 0 && highByte(multiword) != 0)
        return modeFromSelected(kMultiwordDmaRule, highByte(multiword));
    BYTE pio = highByte(identifyWord(data, kIdentifyWordPioTiming));
    if (lowByte(identifyWord(data, kIdentifyWordPio)) != 0 && pio != 0) return modeFromSelected(kPioRule, pio);
    return kTransferModeOther;
}

bool isSerial(const BYTE* data, const ControllerRecord* controller) {
    if (controller->kind == kKindCsmiRaid) return true;
    WORD sata = identifyWord(data, kIdentifyWordSataCapabilities);
    return (sata & kIdentifySataReservedZero) == 0 && (sata & kIdentifySataGen1) != 0;
}

BYTE mediaType(const BYTE* data) {
    switch (identifyWord(data, kIdentifyWordRotationRate)) {
        case kIdentifyRotationSolidState: return kMediaSolidState;
        case kIdentifyRotationNotReported: return kMediaRateNotReported;
        default: return kMediaRotating;
    }
}

BYTE parallelChannel(const DeviceHandle* handle, const ControllerRecord* controller) {
    // Behind an XIDE controller the member disks are devices 0 to 3: two per channel.
    if (controller->kind == kKindXideRaid) return static_cast<BYTE>((handle->deviceIndex >> 1) + kChannelPrimary);
    BYTE port = handle->scsiAddress.PortNumber;
    if (port == controller->primaryPort) return kChannelPrimary;
    if (port == controller->secondaryPort) return kChannelSecondary;
    return kChannelOther;
}

DWORD capacityMegabytes(const BYTE* data) {
    unsigned long long sectors = identifyDword(data, kIdentifyWordSectors28);
    if (sectors == kSectors28Capped) sectors = identifyQword(data, kIdentifyWordSectors48);
    return static_cast<DWORD>(sectors >> kSectorsPerMebibyteShift);
}

// Disks behind a CSMI controller are not polled for SMART status: they count as monitored from the start and
// the logical drive refresh decides their status. Every other disk is monitored only when its first poll answers;
// one that cannot report its status is shown as "other", never as failed, and is not polled again.
void startMonitoring(AtaDiskRecord* disk, ControllerRecord* controller, DataSet* dataSet) {
    if (controller->kind == kKindCsmiRaid) {
        countMonitoredDisk(dataSet);
        return;
    }
    if (pollDisk(controller, disk) == 0) {
        disk->published.smartCapable = kMarkYes;
        disk->pollStatus = 1;
        countMonitoredDisk(dataSet);
        return;
    }
    disk->published.status = kDiskStatusOther;
    disk->published.condition = kConditionOther;
}

}  // namespace

void describeDisk(AtaDiskRecord* disk, const BYTE* data, const DeviceHandle* handle,
                  const ControllerRecord* controller) {
    AtaDiskPublished& p = disk->published;
    p.transferMode = kTransferModeOther;
    bool namedByOs = true;
    if (isSerial(data, controller)) {
        p.interfaceType = kInterfaceSerial;
        p.sataSpeed =
            identifyBit(data, kIdentifyWordSataCapabilities, kIdentifySataGen2) ? kSataSpeed3_0 : kSataSpeed1_5;
        p.channel = kChannelSerial;
        if (controller->kind == kKindCsmiRaid) {
            p.devicePosition = static_cast<BYTE>(handle->phyIndex + kPositionCsmiPhyBase);
            namedByOs = false;
        } else {
            p.devicePosition = static_cast<BYTE>(p.diskIndex + kPositionSerialBase);
        }
        p.mediaType = mediaType(data);
    } else {
        p.interfaceType = kInterfaceParallel;
        p.sataSpeed = kSataSpeedParallel;
        p.channel = parallelChannel(handle, controller);
        p.devicePosition = static_cast<BYTE>(handle->deviceIndex % 2 + kPositionDevice0);
        p.transferMode = parallelTransferMode(data);
        // The member disks of an XIDE controller are not drives of their own to Windows.
        namedByOs = controller->kind != kKindXideRaid;
    }
    if (namedByOs) formatDiskName(handle, 0, p.osDiskName);

    ataString(p.serialNumber, identifyText(data, kIdentifyWordSerial), kIdentifySerialLength);
    ataString(p.firmwareRevision, identifyText(data, kIdentifyWordFirmware), kIdentifyFirmwareLength);
    ataString(p.model, identifyText(data, kIdentifyWordModel), kIdentifyModelLength);
    static_assert(sizeof p.serialNumber == kIdentifySerialLength + 1);
    static_assert(sizeof p.firmwareRevision == kIdentifyFirmwareLength + 1);
    static_assert(sizeof p.model == kIdentifyModelLength + 1);

    p.capacityMB = capacityMegabytes(data);
}

DWORD buildDisk(DeviceHandle* handle, ControllerRecord* controller, DataSet* dataSet) {
    BYTE data[kIdentifyDataSize] = {};
    DWORD result = identify(handle, data);
    if (result != 0) return result;

    AtaDiskRecord* disk = nullptr;
    result = createAtaDisk(controller->published.controllerIndex, &disk);
    if (result != 0) return result;
    disk->handle = handle;
    describeDisk(disk, data, handle, controller);
    // The phy's change count is the one its opener read (hot-plug), or 0 as the handle was made.
    if (controller->kind == kKindCsmiRaid) handle->phyPresence = kPhyPresent;
    startMonitoring(disk, controller, dataSet);
    controller->disks = insertByIndex(controller->disks, disk);
    return 0;
}
