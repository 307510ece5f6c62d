// The simulated SCSI port's own names for what IOCTL_SCSI_GET_INQUIRY_DATA returns: SCSI_ADAPTER_BUS_INFO with its
// SCSI_BUS_DATA array, the chains of SCSI_INQUIRY_DATA entries, and the standard inquiry data (SPC) each entry
// carries. Written from the interfaces and not shared with the product's layout, so that a mistake in the
// product's names cannot hide in the simulator. Offsets are in bytes; numbers are little-endian.
#pragma once

#include <cstdint>

// SCSI_ADAPTER_BUS_INFO: the bus count in its first byte, then one 8-byte SCSI_BUS_DATA per bus from offset 4.
constexpr uint32_t kSimBusInfoBusCount = 0;
constexpr uint32_t kSimBusInfoBuses = 4;
constexpr uint32_t kSimBusDataBytes = 8;
// SCSI_BUS_DATA.
constexpr uint32_t kSimBusDataLogicalUnits = 0;
constexpr uint32_t kSimBusDataInitiatorId = 1;
constexpr uint32_t kSimBusDataFirstEntry = 4;  // from the start of the reply; 0: the bus has no entries
constexpr uint8_t kSimInitiatorBusId = 7;      // the adapter's own id on its buses
constexpr uint32_t kSimMaxBuses = 255;         // the bus count is one byte

constexpr uint32_t simBusDataAt(uint32_t bus) { return kSimBusInfoBuses + bus * kSimBusDataBytes; }

// SCSI_INQUIRY_DATA, from the start of an entry; port drivers start each entry on an 8-byte boundary.
constexpr uint32_t kSimEntryPathId = 0;
constexpr uint32_t kSimEntryTargetId = 1;
constexpr uint32_t kSimEntryLun = 2;
constexpr uint32_t kSimEntryClaimed = 3;
constexpr uint32_t kSimEntryDataLength = 4;  // 32-bit: the bytes of inquiry data that follow
constexpr uint32_t kSimEntryNext = 8;        // 32-bit, from the start of the reply; 0 ends the chain
constexpr uint32_t kSimEntryData = 12;
constexpr uint32_t kSimEntryAlignment = 8;

// The largest reply a port driver returns.
constexpr uint32_t kSimInquiryReplyMaxBytes = 4096;

// Standard inquiry data (SPC-3), from its own first byte.
constexpr uint32_t kSimStdInquiryBytes = 36;
constexpr uint32_t kSimStdPeripheral = 0;  // qualifier in bits 7-5, device type in bits 4-0
constexpr uint8_t kSimStdDeviceTypeMask = 0x1F;
constexpr uint32_t kSimStdRemovable = 1;  // bit 7: removable medium
constexpr uint8_t kSimStdRemovableBit = 0x80;
constexpr uint32_t kSimStdVersion = 2;
constexpr uint8_t kSimStdVersionSpc3 = 5;
constexpr uint32_t kSimStdResponseFormat = 3;
constexpr uint8_t kSimStdResponseFormatCurrent = 2;
constexpr uint32_t kSimStdAdditionalLength = 4;  // the bytes after this one
constexpr uint32_t kSimStdVendor = 8;
constexpr uint32_t kSimStdVendorBytes = 8;
constexpr uint32_t kSimStdProduct = 16;
constexpr uint32_t kSimStdProductBytes = 16;
constexpr uint32_t kSimStdRevision = 32;
constexpr uint32_t kSimStdRevisionBytes = 4;

// Peripheral device types a machine file may name.
constexpr uint8_t kSimDeviceTypeDirectAccess = 0x00;
constexpr uint8_t kSimDeviceTypeCdDvd = 0x05;
constexpr uint8_t kSimDeviceTypeOpticalMemory = 0x07;
constexpr uint8_t kSimDeviceTypeUnknown = 0x1F;

static_assert(kSimStdRevision + kSimStdRevisionBytes == kSimStdInquiryBytes);
static_assert(kSimStdVendor + kSimStdVendorBytes == kSimStdProduct);
static_assert(kSimStdProduct + kSimStdProductBytes == kSimStdRevision);
static_assert(simBusDataAt(kSimMaxBuses) <= kSimInquiryReplyMaxBytes);
