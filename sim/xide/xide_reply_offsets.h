// The simulated IDE RAID driver's own names for the XIDE request and its replies, written from the driver protocol
// and not shared with the product's layout, so that a wrong offset in the product cannot be copied into the
// answers and hide there. Offsets count from the start of the request's data buffer; numbers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>


// SCSI_PASS_THROUGH_DIRECT as a 64-bit driver receives it: 56 bytes, the buffer pointer at 24.
struct SimXidePassThrough {
    uint16_t length;
    uint8_t scsiStatus;
    uint8_t pathId;
    uint8_t targetId;
    uint8_t lun;
    uint8_t cdbLength;
    uint8_t senseInfoLength;
    uint8_t dataIn;
    uint32_t dataTransferLength;
    uint32_t timeOutValue;
    void* dataBuffer;
    uint32_t senseInfoOffset;
    uint8_t cdb[16];
};
static_assert(sizeof(void*) == 8, "the driver answers the 64-bit structure");
static_assert(sizeof(SimXidePassThrough) == 56);
static_assert(offsetof(SimXidePassThrough, dataIn) == 8);
static_assert(offsetof(SimXidePassThrough, dataTransferLength) == 12);
static_assert(offsetof(SimXidePassThrough, dataBuffer) == 24);
static_assert(offsetof(SimXidePassThrough, cdb) == 36);

constexpr uint16_t kSimXidePassThroughLength = 56;
constexpr uint8_t kSimXideDataIn = 0x18;  // the vendor request's direction code
constexpr uint8_t kSimXideCdbOperation = 0xFF;

// The header of every data buffer.
constexpr uint32_t kSimXideSignatureAt = 4;
constexpr char kSimXideSignature[] = "$XIDE$";  // with its NUL, 7 bytes
constexpr uint32_t kSimXideSignatureBytes = 7;
constexpr uint32_t kSimXideFunctionAt = 16;
constexpr uint32_t kSimXideHeaderBytes = 28;
static_assert(sizeof kSimXideSignature == kSimXideSignatureBytes);

// Function 23, IDENTIFY DEVICE of a member disk.
constexpr uint32_t kSimXideIdentify = 23;
constexpr uint32_t kSimXideIdentifyBytes = 572;
constexpr uint32_t kSimXideIdentifyDeviceAt = 28;
constexpr uint32_t kSimXideIdentifyLengthAt = 32;   // 512
constexpr uint32_t kSimXideIdentifyHeadAt = 52;     // 0xA0 / 0xB0
constexpr uint32_t kSimXideIdentifyCommandAt = 53;  // 0xEC
constexpr uint32_t kSimXideIdentifyDataAt = 57;
constexpr uint32_t kSimXideIdentifyDataBytes = 512;

// Function 21, SMART RETURN STATUS of a member disk: the feature byte carries the verdict back.
constexpr uint32_t kSimXideSmart = 21;
constexpr uint32_t kSimXideSmartBytes = 544;
constexpr uint32_t kSimXideSmartDeviceAt = 28;
constexpr uint32_t kSimXideSmartVerdictAt = 29;
constexpr uint8_t kSimXideVerdictNotExceeded = 4;
constexpr uint8_t kSimXideVerdictExceeded = 5;

// Function 17, controller information.
constexpr uint32_t kSimXideInfo = 17;
constexpr uint32_t kSimXideInfoBytes = 136;
constexpr uint32_t kSimXideInfoStatusAt = 28;  // 1: valid
constexpr uint32_t kSimXideInfoValid = 1;
constexpr uint32_t kSimXideInfoBusAt = 72;
constexpr uint32_t kSimXideInfoDeviceAt = 73;
constexpr uint32_t kSimXideInfoFunctionAt = 74;
constexpr uint32_t kSimXideInfoPciIdAt = 76;

// A drive entry of functions 18 and 1.
constexpr uint32_t kSimXideEntryBytes = 156;
constexpr uint32_t kSimXideEntryModelAt = 2;
constexpr uint32_t kSimXideEntryModelBytes = 40;
constexpr uint32_t kSimXideEntrySerialAt = 83;
constexpr uint32_t kSimXideEntrySerialBytes = 20;
constexpr uint32_t kSimXideEntryStateAt = 128;

// Function 18, array and spare drive list.
constexpr uint32_t kSimXideSpares = 18;
constexpr uint32_t kSimXideSparesBytes = 1360;
constexpr uint32_t kSimXideSparesMarkerAt = 40;  // 8: the list is valid
constexpr uint32_t kSimXideSparesCountAt = 52;
constexpr uint32_t kSimXideSparesEntriesAt = 72;
constexpr uint32_t kSimXideSparesRoom = 8;

// Function 1, logical drive information.
constexpr uint32_t kSimXideDrive = 1;
constexpr uint32_t kSimXideDriveBytes = 692;
constexpr uint32_t kSimXideDriveExistsAt = 32;
constexpr uint32_t kSimXideDriveLevelAt = 36;
constexpr uint32_t kSimXideDriveStripeAt = 40;
constexpr uint32_t kSimXideDriveMemberCountAt = 48;
constexpr uint32_t kSimXideDriveSizeAt = 52;
constexpr uint32_t kSimXideDriveStateAt = 56;
constexpr uint32_t kSimXideDriveIndexAt = 60;   // in: the logical drive asked for
constexpr uint32_t kSimXideDriveAbsentAt = 64;  // 0xFF: none at that index
constexpr uint32_t kSimXideDriveAbsent = 0xFF;
constexpr uint32_t kSimXideDriveMembersAt = 68;
constexpr uint32_t kSimXideDriveMemberRoom = 4;

static_assert(kSimXideSparesEntriesAt + kSimXideSparesRoom * kSimXideEntryBytes <= kSimXideSparesBytes);
static_assert(kSimXideDriveMembersAt + kSimXideDriveMemberRoom * kSimXideEntryBytes <= kSimXideDriveBytes);
static_assert(kSimXideIdentifyDataAt + kSimXideIdentifyDataBytes <= kSimXideIdentifyBytes);

