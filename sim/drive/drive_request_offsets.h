// The simulated physical drive's own names for the requests it decodes and answers: SENDCMDINPARAMS and
// SENDCMDOUTPARAMS of SMART_RCV_DRIVE_DATA and SMART_SEND_DRIVE_COMMAND (packed to 1), and the 64-bit
// ATA_PASS_THROUGH_EX with its task files. Written from the interfaces and not shared with the product's layouts,
// so that a mistake in the product's names cannot hide in the simulator.
#pragma once

#include <cstdint>

#include "platform/byte_order.h"

// SENDCMDINPARAMS: cBufferSize, then IDEREGS irDriveRegs, bDriveNumber, reserved bytes and bBuffer[1].
constexpr uint32_t kSimSmartInSize = 33;
constexpr uint32_t kSimSmartInFeatures = 4;
constexpr uint32_t kSimSmartInSectorCount = 5;
constexpr uint32_t kSimSmartInSectorNumber = 6;
constexpr uint32_t kSimSmartInCylLow = 7;
constexpr uint32_t kSimSmartInCylHigh = 8;
constexpr uint32_t kSimSmartInDriveHead = 9;
constexpr uint32_t kSimSmartInCommand = 10;

// SENDCMDOUTPARAMS: cBufferSize, DRIVERSTATUS (12 bytes), then bBuffer.
constexpr uint32_t kSimSmartOutBufferSize = 0;
constexpr uint32_t kSimSmartOutData = 16;
constexpr uint32_t kSimSmartIdentifyDataSize = 512;
constexpr uint32_t kSimSmartIdentifyOutSize = kSimSmartOutData + kSimSmartIdentifyDataSize;
constexpr uint32_t kSimSmartStatusDataSize = 8;  // the output IDEREGS of SMART RETURN STATUS
constexpr uint32_t kSimSmartStatusOutSize = kSimSmartOutData + kSimSmartStatusDataSize;

constexpr uint8_t kSimAtaCommandIdentifyDevice = 0xEC;
constexpr uint8_t kSimAtaCommandReadLogExt = 0x2F;  // the log address in LBA low

// ATA_PASS_THROUGH_EX on a 64-bit system: DataBufferOffset is a ULONG_PTR, aligned to 8.
constexpr uint32_t kSimAtaPtSize = 48;
constexpr uint32_t kSimAtaPtLength = 0;  // USHORT
constexpr uint32_t kSimAtaPtFlags = 2;   // USHORT AtaFlags
constexpr uint32_t kSimAtaPtDataTransferLength = 8;
constexpr uint32_t kSimAtaPtDataBufferOffset = 24;
constexpr uint32_t kSimAtaPtPreviousTaskFile = 32;
constexpr uint32_t kSimAtaPtCurrentTaskFile = 40;

constexpr uint16_t kSimAtaFlagsDataIn = 0x02;
constexpr uint16_t kSimAtaFlags48BitCommand = 0x08;

// A task file: the same eight bytes in and out, the error register in the features byte and the status in the
// command byte on return.
constexpr uint32_t kSimAtaTaskFeatures = 0;
constexpr uint32_t kSimAtaTaskSectorCount = 1;
constexpr uint32_t kSimAtaTaskLbaLow = 2;
constexpr uint32_t kSimAtaTaskLbaMid = 3;
constexpr uint32_t kSimAtaTaskLbaHigh = 4;
constexpr uint32_t kSimAtaTaskDevice = 5;
constexpr uint32_t kSimAtaTaskCommand = 6;

static_assert(kSimAtaPtCurrentTaskFile + 8 == kSimAtaPtSize);
