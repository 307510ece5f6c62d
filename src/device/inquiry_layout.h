// The inquiry data a SCSI port driver keeps for the devices on its buses, as IOCTL_SCSI_GET_INQUIRY_DATA returns
// it: a SCSI_ADAPTER_BUS_INFO head with one SCSI_BUS_DATA per bus, then chains of SCSI_INQUIRY_DATA entries that
// the bus data and each entry point to by offsets from the start of the buffer. Offsets below are in bytes.
#pragma once

#include <cstddef>

#include "platform/byte_order.h"
#include "vlwin32.h"

constexpr DWORD kInquiryBufferSize = 4096;

// SCSI_ADAPTER_BUS_INFO.
constexpr DWORD kInquiryNumberOfBuses = 0;  // byte
constexpr DWORD kInquiryBusData = 4;        // the first SCSI_BUS_DATA
constexpr DWORD kInquiryBusDataSize = 8;
constexpr DWORD kBusDataInquiryDataOffset = 4;  // 32-bit, inside a SCSI_BUS_DATA; 0: the bus has no entries

constexpr DWORD inquiryBusOffsetAt(DWORD bus) {
    return kInquiryBusData + bus * kInquiryBusDataSize + kBusDataInquiryDataOffset;
}

// SCSI_INQUIRY_DATA, from the start of an entry.
constexpr DWORD kEntryPathId = 0;
constexpr DWORD kEntryTargetId = 1;
constexpr DWORD kEntryLun = 2;
constexpr DWORD kEntryDeviceClaimed = 3;
constexpr DWORD kEntryInquiryDataLength = 4;      // 32-bit
constexpr DWORD kEntryNextInquiryDataOffset = 8;  // 32-bit, from the start of the buffer; 0 ends the chain
constexpr DWORD kEntryInquiryData = 12;           // the standard inquiry data

// The standard inquiry data, from the start of an entry (kEntryInquiryData + the byte's place in the data).
constexpr DWORD kEntryPeripheral = 12;  // low 5 bits: peripheral device type
constexpr DWORD kEntryRemovable = 13;   // bit 7: removable medium
constexpr DWORD kEntryVendor = 20;
constexpr DWORD kEntryProduct = 28;
constexpr DWORD kEntryRevision = 44;
constexpr DWORD kVendorLength = 8;
constexpr DWORD kProductLength = 16;
constexpr DWORD kRevisionLength = 4;
constexpr DWORD kStandardInquiryLength = 36;  // the standard inquiry data read from an entry

// An entry is read only when all of its head and standard inquiry data lie inside the buffer.
constexpr DWORD kInquiryEntrySize = kEntryInquiryData + kStandardInquiryLength;

constexpr BYTE kPeripheralTypeMask = 0x1F;
constexpr BYTE kRemovableBit = 0x80;

// Peripheral device types the system tells apart.
constexpr BYTE kPeripheralDirectAccess = 0;
constexpr BYTE kPeripheralCdrom = 5;
constexpr BYTE kPeripheralOpticalMemory = 7;
constexpr BYTE kPeripheralUnknown = 0x1F;

// The natural layouts, to check the offsets above against.
struct ScsiBusData {
    BYTE NumberOfLogicalUnits;
    BYTE InitiatorBusId;
    DWORD InquiryDataOffset;
};
struct ScsiInquiryEntryHead {
    BYTE PathId;
    BYTE TargetId;
    BYTE Lun;
    BYTE DeviceClaimed;
    DWORD InquiryDataLength;
    DWORD NextInquiryDataOffset;
    BYTE InquiryData[kStandardInquiryLength];
};
static_assert(sizeof(ScsiBusData) == kInquiryBusDataSize);
static_assert(offsetof(ScsiBusData, InquiryDataOffset) == kBusDataInquiryDataOffset);
static_assert(sizeof(ScsiInquiryEntryHead) == kInquiryEntrySize);
static_assert(offsetof(ScsiInquiryEntryHead, TargetId) == kEntryTargetId);
static_assert(offsetof(ScsiInquiryEntryHead, Lun) == kEntryLun);
static_assert(offsetof(ScsiInquiryEntryHead, DeviceClaimed) == kEntryDeviceClaimed);
static_assert(offsetof(ScsiInquiryEntryHead, InquiryDataLength) == kEntryInquiryDataLength);
static_assert(offsetof(ScsiInquiryEntryHead, NextInquiryDataOffset) == kEntryNextInquiryDataOffset);
static_assert(offsetof(ScsiInquiryEntryHead, InquiryData) == kEntryInquiryData);
static_assert(kEntryRevision + kRevisionLength == kInquiryEntrySize);
// 255 buses' data still lie inside the buffer, so the bus loop needs no bound of its own.
static_assert(inquiryBusOffsetAt(255) + 4 <= kInquiryBufferSize);
