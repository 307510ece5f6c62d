// One AtaDiskRecord from a device that answers IDENTIFY DEVICE, put under monitoring through its first poll.
// Disk discovery and hot-plug reconciliation both build disks here.
#pragma once

#include "dataset/records.h"

// interfaceType
constexpr BYTE kInterfaceParallel = 2;
constexpr BYTE kInterfaceSerial = 3;
// sataSpeed
constexpr BYTE kSataSpeedParallel = 1;
constexpr BYTE kSataSpeed1_5 = 2;
constexpr BYTE kSataSpeed3_0 = 3;
// channel
constexpr BYTE kChannelOther = 1;
constexpr BYTE kChannelPrimary = 2;
constexpr BYTE kChannelSecondary = 3;
constexpr BYTE kChannelSerial = 4;
// devicePosition: parallel device 0 and 1; serial disks count from these bases.
constexpr BYTE kPositionDevice0 = 2;
constexpr BYTE kPositionSerialBase = 4;    // + diskIndex
constexpr BYTE kPositionCsmiPhyBase = 21;  // + phy number
// mediaType of serial disks; parallel disks keep 0.
constexpr BYTE kMediaRateNotReported = 1;
constexpr BYTE kMediaRotating = 2;
constexpr BYTE kMediaSolidState = 3;
// transferMode
constexpr BYTE kTransferModeOther = 1;
constexpr BYTE kTransferModePio0 = 2;
constexpr BYTE kTransferModeMultiwordDma0 = 7;
constexpr BYTE kTransferModeUltraDma0 = 10;

// A 28-bit sector count of this value means the device has more sectors than 28 bits address.
constexpr DWORD kSectors28Capped = 0x0FFFFFFFu;
// capacityMB: 512-byte sectors to mebibytes.
constexpr unsigned kSectorsPerMebibyteShift = 11;

// The record fields decided by the IDENTIFY data and the controller, without the poll. Exposed so that the rules
// can be held against real replies without a device behind them.
void describeDisk(AtaDiskRecord* disk, const BYTE* identifyData, const DeviceHandle* handle,
                  const ControllerRecord* controller);

// Builds the record on the handle and inserts it into the controller's disks. 0: the record owns the handle.
// Otherwise the result of IDENTIFY DEVICE or of the allocation; no record exists and the caller closes the handle.
DWORD buildDisk(DeviceHandle* handle, ControllerRecord* controller, DataSet* dataSet);
