// ATA_PASS_THROUGH_EX of IOCTL_ATA_PASS_THROUGH (natural alignment: DataBufferOffset is pointer-sized and starts
// at 24 on a 64-bit system), with the data area following it in the same buffer.
#pragma once

#include <cstddef>

#include "platform/byte_order.h"
#include "vlwin32.h"

constexpr DWORD kAtaPtSize = 48;
constexpr DWORD kAtaPtLength = 0;  // USHORT
constexpr DWORD kAtaPtFlags = 2;   // USHORT AtaFlags
constexpr DWORD kAtaPtPathId = 4;
constexpr DWORD kAtaPtTargetId = 5;
constexpr DWORD kAtaPtLun = 6;
constexpr DWORD kAtaPtDataTransferLength = 8;  // ULONG; on return, the bytes transferred
constexpr DWORD kAtaPtTimeOutValue = 12;       // ULONG, seconds
constexpr DWORD kAtaPtReservedAsUlong = 16;
constexpr DWORD kAtaPtDataBufferOffset = 24;  // ULONG_PTR, from the start of the buffer
constexpr DWORD kAtaPtPreviousTaskFile = 32;  // 8 bytes: the high-order bytes of the 48-bit register pairs
constexpr DWORD kAtaPtCurrentTaskFile = 40;   // 8 bytes
constexpr DWORD kAtaPtTaskFileSize = 8;
// Registers of a task file, in order.
constexpr DWORD kAtaTaskFeatures = 0;
constexpr DWORD kAtaTaskSectorCount = 1;
constexpr DWORD kAtaTaskLbaLow = 2;
constexpr DWORD kAtaTaskLbaMid = 3;
constexpr DWORD kAtaTaskLbaHigh = 4;
constexpr DWORD kAtaTaskDevice = 5;
constexpr DWORD kAtaTaskCommand = 6;
constexpr DWORD kAtaTaskReserved = 7;

constexpr WORD kAtaFlagsDrdyRequired = 0x01;
constexpr WORD kAtaFlagsDataIn = 0x02;
constexpr WORD kAtaFlagsDataOut = 0x04;
constexpr WORD kAtaFlags48BitCommand = 0x08;

struct AtaPassThroughEx {
    USHORT Length;
    USHORT AtaFlags;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR ReservedAsUchar;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    ULONG ReservedAsUlong;
    ULONG_PTR DataBufferOffset;
    UCHAR PreviousTaskFile[8];
    UCHAR CurrentTaskFile[8];
};
static_assert(sizeof(void*) == 8, "the pass-through layout is that of a 64-bit process");
static_assert(sizeof(AtaPassThroughEx) == kAtaPtSize);
static_assert(offsetof(AtaPassThroughEx, AtaFlags) == kAtaPtFlags);
static_assert(offsetof(AtaPassThroughEx, PathId) == kAtaPtPathId);
static_assert(offsetof(AtaPassThroughEx, DataTransferLength) == kAtaPtDataTransferLength);
static_assert(offsetof(AtaPassThroughEx, TimeOutValue) == kAtaPtTimeOutValue);
static_assert(offsetof(AtaPassThroughEx, ReservedAsUlong) == kAtaPtReservedAsUlong);
static_assert(offsetof(AtaPassThroughEx, DataBufferOffset) == kAtaPtDataBufferOffset);
static_assert(offsetof(AtaPassThroughEx, PreviousTaskFile) == kAtaPtPreviousTaskFile);
static_assert(offsetof(AtaPassThroughEx, CurrentTaskFile) == kAtaPtCurrentTaskFile);
