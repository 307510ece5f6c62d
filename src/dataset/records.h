// The DataSet and its records. The published part of each record is an external format read by the agent's other
// components: fields follow each other with no padding, integers little-endian, strings NUL-terminated inside their
// width. Every byte no rule sets is 0 (records are allocated zero-filled).
#pragma once

#include <cstddef>

#include "device/device_handle.h"
#include "vlwin32.h"

// Condition (controller, disk, logical drive, overall).
constexpr BYTE kConditionOther = 1;
constexpr BYTE kConditionOk = 2;
constexpr BYTE kConditionDegraded = 3;
constexpr BYTE kConditionFailed = 4;

// Disk status.
constexpr BYTE kDiskStatusOther = 1;
constexpr BYTE kDiskStatusOk = 2;
constexpr BYTE kDiskStatusThresholdOrDegraded = 3;    // SMART threshold exceeded, or degraded RAID member
constexpr BYTE kDiskStatusCommandFailedOrFailed = 4;  // SMART status command failed, or failed RAID member
constexpr BYTE kDiskStatusWornOut = 5;

// Controller status.
constexpr BYTE kControllerStatusOther = 1;
constexpr BYTE kControllerStatusOk = 2;
constexpr BYTE kControllerStatusFailed = 3;

// Logical drive status.
constexpr BYTE kDriveStatusOther = 1;
constexpr BYTE kDriveStatusOk = 2;
constexpr BYTE kDriveStatusDegraded = 3;
constexpr BYTE kDriveStatusRebuilding = 4;
constexpr BYTE kDriveStatusFailed = 5;

// RAID level.
constexpr BYTE kRaidLevelOther = 1;
constexpr BYTE kRaidLevel0 = 2;
constexpr BYTE kRaidLevel1 = 3;
constexpr BYTE kRaidLevel10 = 4;
constexpr BYTE kRaidLevel5 = 5;
constexpr BYTE kRaidLevel15 = 6;
constexpr BYTE kRaidLevelVolume = 7;

// Two-valued marks (smartCapable, wearLogSupported) and membership marks (raidMembership, spareMark).
constexpr BYTE kMarkNo = 1;
constexpr BYTE kMarkYes = 2;
constexpr BYTE kMemberYes = 2;
constexpr BYTE kMemberNo = 3;

constexpr DWORD kUnknown32 = 0xFFFFFFFFu;
constexpr BYTE kHeaderRevision = 14;
constexpr BYTE kPortNone = 255;

#pragma pack(push, 1)

// "MibStats".
struct DataSetHeader {
    BYTE headerRevision;
    BYTE overallCondition;
    DWORD pollIntervalSeconds;
};

// "SoftwareRevisions": the sub-service's version, major.minor.release.
struct SoftwareRevisionsPublished {
    BYTE major;
    BYTE minor;
    BYTE release;
};

// "Identification": one CD-ROM device per channel position.
struct IdentificationPublished {
    DWORD slotNumber;
    char model[42];
    BYTE reserved46[20];
    char revision[10];
    DWORD constant76;
    BYTE reserved80[32];
    DWORD deviceType;
    DWORD deviceSubtype;
    DWORD constant120;
    DWORD constant124;
    DWORD constant128;
};

// "Controller".
struct ControllerPublished {
    BYTE controllerIndex;
    BYTE condition;
    char model[81];
    char firmwareVersion[17];
    DWORD pciSlot;
    BYTE controllerStatus;
    BYTE controllerStatusRollup;
    char serialNumber[81];
};

// "AtaDisk".
struct AtaDiskPublished {
    BYTE controllerIndex;
    BYTE diskIndex;
    char model[41];
    char firmwareRevision[9];
    char serialNumber[21];
    BYTE status;
    BYTE condition;
    BYTE smartCapable;
    DWORD capacityMB;
    BYTE transferMode;
    BYTE channel;
    BYTE devicePosition;
    BYTE raidMembership;
    BYTE spareMark;
    char osDiskName[12];
    BYTE interfaceType;
    BYTE sataSpeed;
    BYTE mediaType;
    BYTE wearStatus;
    DWORD powerOnHours;
    DWORD wearUsed;
    DWORD remainingHours;
    BYTE wearLogSupported;
    BYTE wearOutFlag;
    DWORD wearCountdown;
    BYTE wearDataInvalid;
    BYTE wearStatusCopy;
};

// "AtapiDevice".
struct AtapiDevicePublished {
    BYTE controllerIndex;
    BYTE deviceIndex;
    char model[41];
    char revision[5];
    BYTE reserved48[4];
    BYTE deviceType;
    BYTE deviceSubtype;
    BYTE channel;
    BYTE devicePosition;
};

// Sorted byte set: byte 0 the count (0 to 8), then the values ascending, the rest 0.
constexpr unsigned kByteSetCapacity = 8;
constexpr unsigned kByteSetSize = 1 + kByteSetCapacity;

// "LogicalDrive".
struct LogicalDrivePublished {
    BYTE controllerIndex;
    BYTE logicalDriveIndex;
    BYTE raidLevel;
    BYTE status;
    BYTE condition;
    BYTE rebuildingDisk;
    BYTE controllerSlot;
    BYTE reserved7;
    DWORD capacityMB;
    DWORD stripeSize;
    BYTE memberSet[kByteSetSize];
    BYTE spareSet[kByteSetSize];
    char controllerModel[81];
    char osDiskName[12];
};

#pragma pack(pop)

static_assert(sizeof(DataSetHeader) == 6);
static_assert(sizeof(SoftwareRevisionsPublished) == 3 && offsetof(SoftwareRevisionsPublished, minor) == 1 &&
              offsetof(SoftwareRevisionsPublished, release) == 2);
static_assert(offsetof(DataSetHeader, overallCondition) == 1 && offsetof(DataSetHeader, pollIntervalSeconds) == 2);

static_assert(sizeof(IdentificationPublished) == 132);
static_assert(offsetof(IdentificationPublished, model) == 4 && offsetof(IdentificationPublished, reserved46) == 46);
static_assert(offsetof(IdentificationPublished, revision) == 66 && offsetof(IdentificationPublished, constant76) == 76);
static_assert(offsetof(IdentificationPublished, reserved80) == 80);
static_assert(offsetof(IdentificationPublished, deviceType) == 112);
static_assert(offsetof(IdentificationPublished, deviceSubtype) == 116);
static_assert(offsetof(IdentificationPublished, constant120) == 120);
static_assert(offsetof(IdentificationPublished, constant124) == 124);
static_assert(offsetof(IdentificationPublished, constant128) == 128);

static_assert(sizeof(ControllerPublished) == 187);
static_assert(offsetof(ControllerPublished, condition) == 1 && offsetof(ControllerPublished, model) == 2);
static_assert(offsetof(ControllerPublished, firmwareVersion) == 83 && offsetof(ControllerPublished, pciSlot) == 100);
static_assert(offsetof(ControllerPublished, controllerStatus) == 104);
static_assert(offsetof(ControllerPublished, controllerStatusRollup) == 105);
static_assert(offsetof(ControllerPublished, serialNumber) == 106);

static_assert(sizeof(AtaDiskPublished) == 121);
static_assert(offsetof(AtaDiskPublished, diskIndex) == 1 && offsetof(AtaDiskPublished, model) == 2);
static_assert(offsetof(AtaDiskPublished, firmwareRevision) == 43 && offsetof(AtaDiskPublished, serialNumber) == 52);
static_assert(offsetof(AtaDiskPublished, status) == 73 && offsetof(AtaDiskPublished, condition) == 74);
static_assert(offsetof(AtaDiskPublished, smartCapable) == 75 && offsetof(AtaDiskPublished, capacityMB) == 76);
static_assert(offsetof(AtaDiskPublished, transferMode) == 80 && offsetof(AtaDiskPublished, channel) == 81);
static_assert(offsetof(AtaDiskPublished, devicePosition) == 82 && offsetof(AtaDiskPublished, raidMembership) == 83);
static_assert(offsetof(AtaDiskPublished, spareMark) == 84 && offsetof(AtaDiskPublished, osDiskName) == 85);
static_assert(offsetof(AtaDiskPublished, interfaceType) == 97 && offsetof(AtaDiskPublished, sataSpeed) == 98);
static_assert(offsetof(AtaDiskPublished, mediaType) == 99 && offsetof(AtaDiskPublished, wearStatus) == 100);
static_assert(offsetof(AtaDiskPublished, powerOnHours) == 101 && offsetof(AtaDiskPublished, wearUsed) == 105);
static_assert(offsetof(AtaDiskPublished, remainingHours) == 109);
static_assert(offsetof(AtaDiskPublished, wearLogSupported) == 113 && offsetof(AtaDiskPublished, wearOutFlag) == 114);
static_assert(offsetof(AtaDiskPublished, wearCountdown) == 115 && offsetof(AtaDiskPublished, wearDataInvalid) == 119);
static_assert(offsetof(AtaDiskPublished, wearStatusCopy) == 120);

static_assert(sizeof(AtapiDevicePublished) == 56);
static_assert(offsetof(AtapiDevicePublished, model) == 2 && offsetof(AtapiDevicePublished, revision) == 43);
static_assert(offsetof(AtapiDevicePublished, reserved48) == 48 && offsetof(AtapiDevicePublished, deviceType) == 52);
static_assert(offsetof(AtapiDevicePublished, deviceSubtype) == 53 && offsetof(AtapiDevicePublished, channel) == 54);
static_assert(offsetof(AtapiDevicePublished, devicePosition) == 55);

static_assert(sizeof(LogicalDrivePublished) == 127);
static_assert(offsetof(LogicalDrivePublished, raidLevel) == 2 && offsetof(LogicalDrivePublished, status) == 3);
static_assert(offsetof(LogicalDrivePublished, condition) == 4 && offsetof(LogicalDrivePublished, rebuildingDisk) == 5);
static_assert(offsetof(LogicalDrivePublished, controllerSlot) == 6 && offsetof(LogicalDrivePublished, capacityMB) == 8);
static_assert(offsetof(LogicalDrivePublished, stripeSize) == 12 && offsetof(LogicalDrivePublished, memberSet) == 16);
static_assert(offsetof(LogicalDrivePublished, spareSet) == 25);
static_assert(offsetof(LogicalDrivePublished, controllerModel) == 34);
static_assert(offsetof(LogicalDrivePublished, osDiskName) == 115);

// In-memory records. Each list is singly linked through next and kept ascending by its index byte.

struct IdentificationSlot {
    IdentificationPublished published;
    BYTE valid;  // 0 until a CD-ROM device filled the slot; unpublished while 0
};

struct AtaDiskRecord {
    AtaDiskRecord* next;
    AtaDiskPublished published;
    DeviceHandle* handle;  // owned from creation to removal
    BYTE pollStatus;       // 1: SMART status polled on every refresh
};

struct AtapiDeviceRecord {
    AtapiDeviceRecord* next;
    AtapiDevicePublished published;
};

struct LogicalDriveRecord {
    LogicalDriveRecord* next;
    LogicalDrivePublished published;
};

struct ControllerRecord {
    ControllerRecord* next;
    AtaDiskRecord* disks;
    AtapiDeviceRecord* atapiDevices;
    LogicalDriveRecord* logicalDrives;
    DeviceHandle* controllerHandle;  // owned; CSMI handle (kind 5) or a physical-drive handle (kind 3)
    DWORD kind;
    ControllerPublished published;
    BYTE primaryPort;    // kPortNone when none
    BYTE secondaryPort;  // kPortNone when none; kinds 3, 5 and 6 have only a primary port
    DWORD pollIntervalSeconds;
};

constexpr unsigned kIdentificationSlots = 4;

struct DataSet {
    // Non-zero exactly when a disk was put under monitoring; never decremented. Read by the host's thread while
    // the worker may increase it, so both sides use monitoredDisks()/countMonitoredDisk().
    DWORD monitoredDiskCount;
    DataSetHeader header;
    IdentificationSlot identificationSlots[kIdentificationSlots];
    ControllerRecord* controllers;
};

DWORD monitoredDisks(const DataSet* dataSet);
void countMonitoredDisk(DataSet* dataSet);

// Record creation with the values every record starts with; the result is 0 or the Windows error of the
// allocation, after which nothing of the record remains. A disk takes the next value of the process-wide counter.
DWORD createController(ControllerRecord** controller);
DWORD createAtaDisk(BYTE controllerIndex, AtaDiskRecord** disk);
DWORD createAtapiDevice(BYTE controllerIndex, AtapiDeviceRecord** device);
DWORD createLogicalDrive(BYTE controllerIndex, LogicalDriveRecord** drive);

// The process-wide disk counter: starts at 0 at load, wraps from 255 to 0, never reset.
BYTE takeDiskIndex();

// Condition from a disk status: 2 gives 2, 3 and 5 give 3, 4 gives 4, anything else 1.
BYTE diskConditionFromStatus(BYTE status);
// Condition from a logical drive status: 5 gives 4, 3 and 4 give 3, 2 gives 2, anything else 1.
BYTE driveConditionFromStatus(BYTE status);
