// ATAPI device discovery: the last stage of discovery. Reads the inquiry data that the port driver of each
// controller channel keeps, makes an AtapiDeviceRecord of every device at target 0 or 1 and logical unit 0 that
// is not a fixed disk, fills the identification slot of each plain CD-ROM, and identifies an XIDE RAID controller
// through the placeholder device its driver presents.
#include <cstdio>
#include <cstring>

#include "dataset/ata_string.h"
#include "dataset/record_lists.h"
#include "device/device_access.h"
#include "device/device_codes.h"
#include "discovery/discovery.h"
#include "discovery/inquiry_chain.h"
#include "discovery/xide_controller_identity.h"

namespace {

// The device that XIDE RAID drivers present at an address of their own; it names no drive.
constexpr char kPlaceholderVendor[] = "  RAID  ";
constexpr char kPlaceholderProduct[] = " DummyDevice    ";
static_assert(sizeof kPlaceholderVendor - 1 == kVendorLength && sizeof kPlaceholderProduct - 1 == kProductLength);

constexpr BYTE kChannelBase = 2;   // channel: 2 primary, 3 secondary
constexpr BYTE kPositionBase = 2;  // devicePosition: target id + 2
constexpr BYTE kTypeBase = 2;      // deviceType: peripheral device type + 2
constexpr BYTE kSubtypeOther = 1;
constexpr BYTE kSubtypeCdromWithOptical = 2;
constexpr BYTE kSubtypeRemovableDisk = 3;
constexpr BYTE kDeviceTypeCdrom = kPeripheralCdrom + kTypeBase;
constexpr BYTE kDeviceTargets = 2;  // targets 0 and 1 carry devices
constexpr BYTE kOpticalLun = 1;

struct PortScan {
    DataSet* dataSet;
    ControllerRecord* controller;
    BYTE port;
    BYTE channelOrdinal;
    BYTE* buffer;
    BYTE* deviceCounter;
    DWORD* passResult;
};

bool isDeviceEntry(const BYTE* entry) {
    return entry[kEntryLun] == 0 && entry[kEntryTargetId] < kDeviceTargets &&
           (peripheralType(entry) != kPeripheralDirectAccess || removableMedium(entry));
}

bool isPlaceholder(const BYTE* entry) {
    return peripheralType(entry) == kPeripheralUnknown &&
           std::memcmp(entry + kEntryVendor, kPlaceholderVendor, kVendorLength) == 0 &&
           std::memcmp(entry + kEntryProduct, kPlaceholderProduct, kProductLength) == 0;
}

// Copies at most length bytes of a device text, up to its first 0 byte, and terminates the copy.
void copyText(char* destination, const BYTE* source, DWORD length) {
    DWORD n = 0;
    while (n < length && source[n] != 0) {
        destination[n] = static_cast<char>(source[n]);
        ++n;
    }
    destination[n] = 0;
}

void buildModel(char* model, const BYTE* entry) {
    copyText(model, entry + kEntryVendor, kVendorLength);
    trimTrailingBlanks(model);
    size_t vendor = std::strlen(model);
    model[vendor] = ' ';
    copyText(model + vendor + 1, entry + kEntryProduct, kProductLength);
}
static_assert(kVendorLength + 1 + kProductLength < sizeof(AtapiDevicePublished::model));
static_assert(kRevisionLength < sizeof(AtapiDevicePublished::revision));

BYTE deviceSubtype(const BYTE* buffer, DWORD bus, const BYTE* entry) {
    BYTE type = peripheralType(entry);
    if (type == kPeripheralDirectAccess) return kSubtypeRemovableDisk;
    if (type == kPeripheralCdrom) {
        const BYTE* optical = findInquiryEntry(buffer, bus, entry[kEntryTargetId], kOpticalLun);
        if (optical != nullptr && peripheralType(optical) == kPeripheralOpticalMemory) return kSubtypeCdromWithOptical;
    }
    return kSubtypeOther;
}

// The slot is filled field by field over what an earlier device left in it: a shorter text keeps the earlier
// device's characters behind its terminator, as the agent's readers have always seen them.
void fillIdentificationSlot(DataSet* dataSet, BYTE slotNumber, const AtapiDevicePublished& device) {
    IdentificationSlot& slot = dataSet->identificationSlots[slotNumber];
    IdentificationPublished& p = slot.published;
    slot.valid = 1;
    p.slotNumber = slotNumber;
    std::strcpy(p.model, device.model);
    p.model[sizeof p.model - 1] = 0;
    std::strcpy(p.revision, device.revision);
    p.constant76 = 1;
    p.reserved80[0] = 0;
    p.deviceType = device.deviceType;
    p.deviceSubtype = device.deviceSubtype;
    p.constant120 = 1;
    p.constant124 = 1;
    p.constant128 = 1;
}

// Returns false when the record could not be allocated: the rest of the bus is skipped.
bool addDevice(const PortScan& scan, DWORD bus, const BYTE* entry) {
    AtapiDeviceRecord* device = nullptr;
    *scan.passResult = createAtapiDevice(scan.controller->published.controllerIndex, &device);
    if (*scan.passResult != 0) return false;
    AtapiDevicePublished& p = device->published;
    p.deviceIndex = (*scan.deviceCounter)++;
    p.deviceType = static_cast<BYTE>(peripheralType(entry) + kTypeBase);
    p.channel = static_cast<BYTE>(scan.channelOrdinal + kChannelBase);
    p.devicePosition = static_cast<BYTE>(entry[kEntryTargetId] + kPositionBase);
    p.deviceSubtype = deviceSubtype(scan.buffer, bus, entry);
    copyText(p.revision, entry + kEntryRevision, kRevisionLength);
    buildModel(p.model, entry);
    scan.controller->atapiDevices = insertByIndex(scan.controller->atapiDevices, device);
    if (p.deviceType == kDeviceTypeCdrom && p.deviceSubtype == kSubtypeOther) {
        BYTE slot = static_cast<BYTE>(kDeviceTargets * scan.channelOrdinal + entry[kEntryTargetId]);
        fillIdentificationSlot(scan.dataSet, slot, p);
    }
    return true;
}

// The controller is identified through a handle on the placeholder's address. A controller that already holds a
// controllerHandle (a kind 3 controller whose first physical drive disk discovery opened) keeps it: the logical
// drives are reached and named through that drive. The placeholder's handle stands in for it during the
// identification only and is closed afterwards. Failures leave the identity as it was and are not reported.
void identifyThroughPlaceholder(const PortScan& scan, const BYTE* entry) {
    DeviceHandle* placeholder = nullptr;
    if (openScsiPortAddress(scan.port, entry[kEntryPathId], entry[kEntryTargetId], entry[kEntryLun], &placeholder) != 0)
        return;
    DeviceHandle* kept = scan.controller->controllerHandle;
    scan.controller->controllerHandle = placeholder;
    identifyXideController(scan.controller);
    scan.controller->controllerHandle = kept;
    closeDeviceHandle(placeholder);
}

void scanBus(const PortScan& scan, DWORD bus) {
    InquiryChain chain;
    for (const BYTE* entry = firstInquiryEntry(&chain, scan.buffer, bus); entry != nullptr;
         entry = nextInquiryEntry(&chain)) {
        if (isDeviceEntry(entry)) {
            if (!addDevice(scan, bus, entry)) return;
        } else if (isPlaceholder(entry)) {
            identifyThroughPlaceholder(scan, entry);
        }
    }
}

void scanPort(const PortScan& scan) {
    std::memset(scan.buffer, 0, kInquiryBufferSize);
    char path[kDevicePathSize];
    std::snprintf(path, sizeof path, kScsiPortPathFormat, static_cast<unsigned>(scan.port));
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (openFile(path, &handle) != 0) return;
    if (inquiryData(handle, kInquiryBufferSize, scan.buffer) == 0) {
        DWORD buses = scan.buffer[kInquiryNumberOfBuses];
        for (DWORD bus = 0; bus < buses; ++bus) scanBus(scan, bus);
    }
    closeFile(handle);
}

}  // namespace

DWORD discoverAtapiDevices(DataSet* dataSet) {
    BYTE* buffer = nullptr;
    DWORD result = allocZeroed(kInquiryBufferSize, reinterpret_cast<void**>(&buffer));
    if (result != 0) return result;
    BYTE deviceCounter = 0;
    DWORD passResult = 0;
    for (ControllerRecord* c = dataSet->controllers; c != nullptr && passResult == 0; c = c->next) {
        // A CSMI controller's devices are its phys' disks; its port keeps no inquiry data of ATAPI devices.
        if (c->kind == kKindCsmiRaid) continue;
        const BYTE ports[] = {c->primaryPort, c->secondaryPort};
        for (BYTE ordinal = 0; ordinal < 2; ++ordinal) {
            if (ports[ordinal] == kPortNone) continue;
            scanPort(PortScan{dataSet, c, ports[ordinal], ordinal, buffer, &deviceCounter, &passResult});
        }
    }
    release(buffer);
    return passResult;
}
