// SENDCMDINPARAMS and SENDCMDOUTPARAMS of the Windows SMART requests (SMART_RCV_DRIVE_DATA for IDENTIFY DEVICE,
// SMART_SEND_DRIVE_COMMAND for SMART RETURN STATUS). These structures are byte-packed by the driver interface:
// the input is 33 bytes, the output's data starts at 16.
#pragma once

#include <cstddef>

#include "platform/byte_order.h"
#include "vlwin32.h"

// SENDCMDINPARAMS
constexpr DWORD kSmartInSize = 33;
constexpr DWORD kSmartInBufferSize = 0;  // cBufferSize
constexpr DWORD kSmartInFeatures = 4;    // irDriveRegs.bFeaturesReg
constexpr DWORD kSmartInSectorCount = 5;
constexpr DWORD kSmartInSectorNumber = 6;
constexpr DWORD kSmartInCylLow = 7;
constexpr DWORD kSmartInCylHigh = 8;
constexpr DWORD kSmartInDriveHead = 9;
constexpr DWORD kSmartInCommand = 10;
constexpr DWORD kSmartInDriveNumber = 12;  // bDriveNumber

// SENDCMDOUTPARAMS
constexpr DWORD kSmartOutBufferSize = 0;  // cBufferSize, as the driver returns it
constexpr DWORD kSmartOutDriverStatus = 4;
constexpr DWORD kSmartOutData = 16;  // bBuffer
// After SMART RETURN STATUS, bBuffer holds the returned IDEREGS.
constexpr DWORD kSmartOutStatusCylLow = kSmartOutData + 3;
constexpr DWORD kSmartOutStatusCylHigh = kSmartOutData + 4;

constexpr DWORD kSmartIdentifyDataSize = 512;
constexpr DWORD kSmartIdentifyOutSize = kSmartOutData + kSmartIdentifyDataSize;  // 528
constexpr DWORD kSmartStatusDataSize = 8;
constexpr DWORD kSmartStatusOutSize = kSmartOutData + kSmartStatusDataSize;  // 24

// ATA commands and registers of the two requests.
constexpr BYTE kAtaCommandIdentifyDevice = 0xEC;
constexpr BYTE kAtaCommandSmart = 0xB0;
constexpr BYTE kAtaSmartReturnStatus = 0xDA;  // features
// SMART commands carry this signature in the cylinder (LBA mid/high) registers; a device that finds a threshold
// exceeded answers them complemented.
constexpr BYTE kSmartCylLow = 0x4F;
constexpr BYTE kSmartCylHigh = 0xC2;
constexpr BYTE kSmartExceededCylLow = 0xF4;
constexpr BYTE kSmartExceededCylHigh = 0x2C;
// Device/head register: bit 4 selects device 1 of a channel; bits 7 and 5 are set as ATA-1 required.
constexpr BYTE kDriveHeadDevice0 = 0xA0;
constexpr BYTE kDriveHeadDevice1 = 0xB0;

// The layouts themselves, to check the offsets above against.
#pragma pack(push, 1)
struct SmartIdeRegs {
    BYTE bFeaturesReg;
    BYTE bSectorCountReg;
    BYTE bSectorNumberReg;
    BYTE bCylLowReg;
    BYTE bCylHighReg;
    BYTE bDriveHeadReg;
    BYTE bCommandReg;
    BYTE bReserved;
};
struct SmartCommandIn {
    DWORD cBufferSize;
    SmartIdeRegs irDriveRegs;
    BYTE bDriveNumber;
    BYTE bReserved[3];
    DWORD dwReserved[4];
    BYTE bBuffer[1];
};
struct SmartCommandOut {
    DWORD cBufferSize;
    BYTE bDriverError;
    BYTE bIDEError;
    BYTE bReserved[2];
    DWORD dwReserved[2];
    BYTE bBuffer[1];
};
#pragma pack(pop)
static_assert(sizeof(SmartCommandIn) == kSmartInSize);
static_assert(offsetof(SmartCommandIn, irDriveRegs) + offsetof(SmartIdeRegs, bFeaturesReg) == kSmartInFeatures);
static_assert(offsetof(SmartCommandIn, irDriveRegs) + offsetof(SmartIdeRegs, bCylLowReg) == kSmartInCylLow);
static_assert(offsetof(SmartCommandIn, irDriveRegs) + offsetof(SmartIdeRegs, bCylHighReg) == kSmartInCylHigh);
static_assert(offsetof(SmartCommandIn, irDriveRegs) + offsetof(SmartIdeRegs, bDriveHeadReg) == kSmartInDriveHead);
static_assert(offsetof(SmartCommandIn, irDriveRegs) + offsetof(SmartIdeRegs, bCommandReg) == kSmartInCommand);
static_assert(offsetof(SmartCommandIn, bDriveNumber) == kSmartInDriveNumber);
static_assert(offsetof(SmartCommandOut, bDriverError) == kSmartOutDriverStatus);
static_assert(offsetof(SmartCommandOut, bBuffer) == kSmartOutData);
static_assert(offsetof(SmartCommandOut, bBuffer) + offsetof(SmartIdeRegs, bCylLowReg) == kSmartOutStatusCylLow);
static_assert(offsetof(SmartCommandOut, bBuffer) + offsetof(SmartIdeRegs, bCylHighReg) == kSmartOutStatusCylHigh);
