// The XIDE request of the IDE RAID drivers ("MegaIDE", "LsiCsb6"): a SCSI pass-through whose CDB carries the
// vendor operation 0xFF and whose data buffer starts with the signature "$XIDE$" and a function number. The
// driver answers in the same buffer. Offsets below count from the start of the data buffer; numbers are
// little-endian.
#pragma once

#include <cstddef>

#include "platform/byte_order.h"
#include "vlwin32.h"

// SCSI_PASS_THROUGH_DIRECT as IOCTL_SCSI_PASS_THROUGH_DIRECT takes it on 64-bit Windows: naturally aligned, so
// DataTransferLength sits at 12, the buffer pointer at 24 and the structure is 56 bytes.
struct XideScsiPassThroughDirect {
    WORD Length;
    BYTE ScsiStatus;
    BYTE PathId;
    BYTE TargetId;
    BYTE Lun;
    BYTE CdbLength;
    BYTE SenseInfoLength;
    BYTE DataIn;
    DWORD DataTransferLength;
    DWORD TimeOutValue;
    void* DataBuffer;
    DWORD SenseInfoOffset;
    BYTE Cdb[16];
};
static_assert(sizeof(void*) == 8, "the XIDE request is the 64-bit structure");
static_assert(sizeof(XideScsiPassThroughDirect) == 56);
static_assert(offsetof(XideScsiPassThroughDirect, ScsiStatus) == 2);
static_assert(offsetof(XideScsiPassThroughDirect, PathId) == 3 && offsetof(XideScsiPassThroughDirect, Lun) == 5);
static_assert(offsetof(XideScsiPassThroughDirect, CdbLength) == 6);
static_assert(offsetof(XideScsiPassThroughDirect, SenseInfoLength) == 7);
static_assert(offsetof(XideScsiPassThroughDirect, DataIn) == 8);
static_assert(offsetof(XideScsiPassThroughDirect, DataTransferLength) == 12);
static_assert(offsetof(XideScsiPassThroughDirect, TimeOutValue) == 16);
static_assert(offsetof(XideScsiPassThroughDirect, DataBuffer) == 24);
static_assert(offsetof(XideScsiPassThroughDirect, SenseInfoOffset) == 32);
static_assert(offsetof(XideScsiPassThroughDirect, Cdb) == 36);

constexpr WORD kXidePassThroughLength = sizeof(XideScsiPassThroughDirect);  // 56
constexpr BYTE kXideCdbLength = 10;
// Not one of the direction codes 0, 1, 2: the drivers recognise their vendor request by it.
constexpr BYTE kXideDataIn = 0x18;
constexpr DWORD kXideTimeOutSeconds = 10;
constexpr BYTE kXideCdbOperation = 0xFF;

// Data buffer header, common to every function.
constexpr DWORD kXideSignatureOffset = 4;
constexpr char kXideSignature[] = "$XIDE$";                  // written with its terminating NUL
constexpr DWORD kXideSignatureSize = sizeof kXideSignature;  // 7
constexpr DWORD kXideFunctionOffset = 16;
constexpr DWORD kXideFieldsOffset = 28;  // where each function's fields begin
static_assert(kXideSignatureOffset + kXideSignatureSize <= kXideFunctionOffset);

// Function 23: IDENTIFY DEVICE of a member disk, as ATA task-file registers and a 512-byte data area.
constexpr DWORD kXideFunctionIdentify = 23;
constexpr DWORD kXideIdentifySize = 572;
constexpr DWORD kXideIdentifyDevice = 28;        // 8-bit deviceIndex 0 to 3
constexpr DWORD kXideIdentifyDataLength = 32;    // 32-bit: 512
constexpr DWORD kXideIdentifySectorCount = 36;   // 8-bit: 1
constexpr DWORD kXideIdentifySectorNumber = 37;  // 8-bit: 1
constexpr DWORD kXideIdentifyDriveHead = 52;     // 8-bit: 0xA0 even device, 0xB0 odd device
constexpr DWORD kXideIdentifyCommand = 53;       // 8-bit: 0xEC
constexpr DWORD kXideIdentifyTerminator = 54;    // 8-bit: 0xFF
constexpr DWORD kXideIdentifyData = 57;          // 512 bytes, in and out
constexpr DWORD kXideIdentifyDataSize = 512;
constexpr BYTE kXideIdentifyTerminatorValue = 0xFF;
static_assert(kXideIdentifyData + kXideIdentifyDataSize <= kXideIdentifySize);

// Function 21: SMART RETURN STATUS of a member disk. The request's feature byte is overwritten by the verdict.
constexpr DWORD kXideFunctionSmartStatus = 21;
constexpr DWORD kXideSmartStatusSize = 544;
constexpr DWORD kXideSmartDevice = 28;   // 8-bit deviceIndex
constexpr DWORD kXideSmartVerdict = 29;  // in: 0xDA (the SMART RETURN STATUS feature); out: the verdict
constexpr BYTE kXideSmartNotExceeded = 4;
constexpr BYTE kXideSmartExceeded = 5;

// Function 17: controller information.
constexpr DWORD kXideFunctionControllerInfo = 17;
constexpr DWORD kXideControllerInfoSize = 136;
// The reply's validity status, 32-bit: the request carries 2 in it, and a valid reply 1.
constexpr DWORD kXideInfoStatus = 28;
constexpr DWORD kXideInfoStatusAsked = 2;
constexpr DWORD kXideInfoValid = 1;
constexpr DWORD kXideInfoPciBus = 72;
constexpr DWORD kXideInfoPciDevice = 73;
constexpr DWORD kXideInfoPciFunction = 74;
constexpr DWORD kXideInfoPciId = 76;  // 32-bit: vendor id low 16 bits, device id high 16 bits
static_assert(kXideInfoPciId + 4 <= kXideControllerInfoSize);

// Drive entry, in the replies of functions 18 and 1.
constexpr DWORD kXideEntrySize = 156;
constexpr DWORD kXideEntryModel = 2;  // 40 characters, blank-padded
constexpr DWORD kXideEntryModelLength = 40;
constexpr DWORD kXideEntrySerial = 83;  // 20 characters, blank-padded
constexpr DWORD kXideEntrySerialLength = 20;
constexpr DWORD kXideEntryMemberState = 128;  // 32-bit, function 1 only
constexpr DWORD kXideMemberRebuilding = 14;
static_assert(kXideEntrySerial + kXideEntrySerialLength <= kXideEntryMemberState);
static_assert(kXideEntryMemberState + 4 <= kXideEntrySize);

// Function 18: array and spare drive list.
constexpr DWORD kXideFunctionSpareList = 18;
constexpr DWORD kXideSpareListSize = 1360;
constexpr DWORD kXideSpareRequest = 28;  // 32-bit in: 1
constexpr DWORD kXideSpareRequestValue = 1;
constexpr DWORD kXideSpareListMarker = 40;  // 32-bit out: 8 when the list is valid
constexpr DWORD kXideSpareListValid = 8;
constexpr DWORD kXideSpareCount = 52;
constexpr DWORD kXideSpareEntries = 72;
constexpr DWORD kXideSpareMaxEntries = 8;
static_assert(kXideSpareEntries + kXideSpareMaxEntries * kXideEntrySize <= kXideSpareListSize);

// Function 1: logical drive information.
constexpr DWORD kXideFunctionLogicalDrive = 1;
constexpr DWORD kXideLogicalDriveSize = 692;
constexpr DWORD kXideDriveExists = 32;     // 0: no such logical drive
constexpr DWORD kXideDriveRaidLevel = 36;  // 1 RAID 0, 2 RAID 1, 3 RAID 10
constexpr DWORD kXideDriveStripe = 40;
constexpr DWORD kXideDriveMemberCount = 48;
constexpr DWORD kXideDriveSize = 52;
constexpr DWORD kXideDriveState = 56;   // 0 ok, 2 degraded, 15 failed
constexpr DWORD kXideDriveIndex = 60;   // 32-bit in: the logical drive index
constexpr DWORD kXideDriveAbsent = 64;  // 0xFF: no logical drive at this index
constexpr DWORD kXideDriveMembers = 68;
constexpr DWORD kXideDriveMaxMembers = 4;
constexpr DWORD kXideDriveAbsentValue = 0xFF;
static_assert(kXideDriveMembers + kXideDriveMaxMembers * kXideEntrySize <= kXideLogicalDriveSize);

constexpr DWORD kXideRaidLevel0 = 1;
constexpr DWORD kXideRaidLevel1 = 2;
constexpr DWORD kXideRaidLevel10 = 3;
constexpr DWORD kXideDriveOk = 0;
constexpr DWORD kXideDriveDegraded = 2;
constexpr DWORD kXideDriveFailed = 15;
