// The CSMI-SAS buffers as the drivers lay them out on Windows: the 28-byte SRB_IO_CONTROL header, then the
// request's structure with natural alignment. Offsets are from the start of the whole buffer, header included, so
// that code reads and writes the caller's bytes directly; the mirror structs at the end exist only so that the
// compiler confirms every named offset and size against the natural layout.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform/byte_order.h"
#include "vlwin32.h"

// Every CSMI request travels as a miniport request, the same buffer in and out.
constexpr DWORD kIoctlScsiMiniport = 0x0004D008u;

// SRB_IO_CONTROL.
constexpr DWORD kCsmiHeaderSize = 28;
constexpr DWORD kCsmiHeaderHeaderLength = 0;  // holds kCsmiHeaderSize
constexpr DWORD kCsmiHeaderSignature = 4;
constexpr DWORD kCsmiSignatureSize = 8;  // 7 characters and a NUL
constexpr DWORD kCsmiHeaderTimeout = 12;
constexpr DWORD kCsmiHeaderControlCode = 16;
constexpr DWORD kCsmiHeaderReturnCode = 20;
constexpr DWORD kCsmiHeaderLength = 24;  // buffer size minus the header
// Every tool sends 60 seconds; drivers have been seen to misbehave on other values.
constexpr DWORD kCsmiTimeoutSeconds = 60;

// Signatures: a driver rejects a control code that arrives under another group's signature.
constexpr char kCsmiSignatureAll[kCsmiSignatureSize] = "CSMIALL";
constexpr char kCsmiSignatureRaid[kCsmiSignatureSize] = "CSMIARY";
constexpr char kCsmiSignatureSas[kCsmiSignatureSize] = "CSMISAS";

// Control codes, Windows numbering (other systems number them differently).
constexpr DWORD kCsmiGetDriverInfo = 1;
constexpr DWORD kCsmiGetCntlrConfig = 2;
constexpr DWORD kCsmiGetCntlrStatus = 3;
constexpr DWORD kCsmiFirmwareDownload = 4;
constexpr DWORD kCsmiGetRaidInfo = 10;
constexpr DWORD kCsmiGetRaidConfig = 11;
constexpr DWORD kCsmiGetRaidFeatures = 12;
constexpr DWORD kCsmiSetRaidControl = 13;
constexpr DWORD kCsmiGetRaidElement = 14;
constexpr DWORD kCsmiSetRaidOperation = 15;
constexpr DWORD kCsmiGetPhyInfo = 20;
constexpr DWORD kCsmiSetPhyInfo = 21;
constexpr DWORD kCsmiGetLinkErrors = 22;
constexpr DWORD kCsmiSmpPassthru = 23;
constexpr DWORD kCsmiSspPassthru = 24;
constexpr DWORD kCsmiStpPassthru = 25;
constexpr DWORD kCsmiGetSataSignature = 26;
constexpr DWORD kCsmiGetScsiAddress = 27;
constexpr DWORD kCsmiGetDeviceAddress = 28;
constexpr DWORD kCsmiTaskManagement = 29;
constexpr DWORD kCsmiGetConnectorInfo = 30;
constexpr DWORD kCsmiGetLocation = 31;

struct CsmiSignatureRange {
    DWORD firstCode;
    DWORD lastCode;
    const char* signature;
};
constexpr CsmiSignatureRange kCsmiSignatureRanges[] = {
    {kCsmiGetDriverInfo, kCsmiFirmwareDownload, kCsmiSignatureAll},
    {kCsmiGetRaidInfo, kCsmiSetRaidOperation, kCsmiSignatureRaid},
    {kCsmiGetPhyInfo, kCsmiGetLocation, kCsmiSignatureSas},
};

// The signature a control code travels under; null for a code outside every group.
constexpr const char* csmiSignatureFor(DWORD code) {
    for (const CsmiSignatureRange& range : kCsmiSignatureRanges) {
        if (code >= range.firstCode && code <= range.lastCode) return range.signature;
    }
    return nullptr;
}

// ReturnCode values of the header.
constexpr DWORD kCsmiStatusSuccess = 0;
constexpr DWORD kCsmiStatusFailed = 1;
constexpr DWORD kCsmiStatusBadControlCode = 2;
constexpr DWORD kCsmiStatusInvalidParameter = 3;
constexpr DWORD kCsmiStatusWriteAttempted = 4;
constexpr DWORD kCsmiStatusRaidSetOutOfRange = 1000;
constexpr DWORD kCsmiStatusBufferTooSmall = 1001;
constexpr DWORD kCsmiStatusDataChanged = 1002;
constexpr DWORD kCsmiStatusPhyDoesNotExist = 2002;
constexpr DWORD kCsmiStatusConnectionFailed = 2008;
constexpr DWORD kCsmiStatusNoSataDevice = 2009;

// GET_DRIVER_INFO.
constexpr DWORD kCsmiDriverInfoSize = 204;
constexpr DWORD kCsmiDriverInfoName = 28;
constexpr DWORD kCsmiDriverInfoDescription = 109;
constexpr DWORD kCsmiDriverTextSize = 81;
constexpr DWORD kCsmiDriverInfoMajorRevision = 190;
constexpr DWORD kCsmiDriverInfoMinorRevision = 192;
constexpr DWORD kCsmiDriverInfoBuildRevision = 194;
constexpr DWORD kCsmiDriverInfoReleaseRevision = 196;
constexpr DWORD kCsmiDriverInfoCsmiMajorRevision = 198;
constexpr DWORD kCsmiDriverInfoCsmiMinorRevision = 200;

// GET_CNTLR_CONFIG.
constexpr DWORD kCsmiConfigSize = 208;
constexpr DWORD kCsmiConfigBaseIoAddress = 28;
constexpr DWORD kCsmiConfigBaseMemoryLow = 32;
constexpr DWORD kCsmiConfigBaseMemoryHigh = 36;
constexpr DWORD kCsmiConfigBoardId = 40;
constexpr DWORD kCsmiConfigSlotNumber = 44;
constexpr DWORD kCsmiConfigControllerClass = 46;
constexpr DWORD kCsmiConfigIoBusType = 47;
constexpr DWORD kCsmiConfigPciBus = 48;
constexpr DWORD kCsmiConfigPciDevice = 49;
constexpr DWORD kCsmiConfigPciFunction = 50;
constexpr DWORD kCsmiConfigBusAddressSize = 32;
constexpr DWORD kCsmiConfigSerialNumber = 80;
constexpr DWORD kCsmiConfigSerialNumberSize = 81;
constexpr DWORD kCsmiConfigMajorRevision = 162;
constexpr DWORD kCsmiConfigMinorRevision = 164;
constexpr DWORD kCsmiConfigBuildRevision = 166;
constexpr DWORD kCsmiConfigReleaseRevision = 168;
constexpr DWORD kCsmiConfigBiosMajorRevision = 170;
constexpr DWORD kCsmiConfigBiosMinorRevision = 172;
constexpr DWORD kCsmiConfigBiosBuildRevision = 174;
constexpr DWORD kCsmiConfigBiosReleaseRevision = 176;
constexpr DWORD kCsmiConfigControllerFlags = 180;
constexpr WORD kCsmiSlotNumberUnknown = 0xFFFF;
constexpr BYTE kCsmiBusTypePci = 3;

// GET_CNTLR_STATUS.
constexpr DWORD kCsmiStatusBufferSize = 64;
constexpr DWORD kCsmiStatusStatus = 28;
constexpr DWORD kCsmiStatusOfflineReason = 32;
constexpr DWORD kCsmiControllerGood = 1;
constexpr DWORD kCsmiControllerFailed = 2;
constexpr DWORD kCsmiControllerOffline = 3;
constexpr DWORD kCsmiControllerPowerOff = 4;

// GET_RAID_INFO.
constexpr DWORD kCsmiRaidInfoSize = 128;
constexpr DWORD kCsmiRaidInfoNumRaidSets = 28;
constexpr DWORD kCsmiRaidInfoMaxDrivesPerSet = 32;
constexpr DWORD kCsmiRaidInfoMaxRaidSets = 36;
constexpr DWORD kCsmiRaidInfoMaxRaidTypes = 40;

// GET_RAID_CONFIG: a fixed part, then one drive entry per member, as many as the caller made room for.
constexpr DWORD kCsmiRaidConfigFixedSize = 64;
constexpr DWORD kCsmiRaidConfigRaidSetIndex = 28;
constexpr DWORD kCsmiRaidConfigCapacityMb = 32;
constexpr DWORD kCsmiRaidConfigStripeSizeKb = 36;
constexpr DWORD kCsmiRaidConfigRaidType = 40;
constexpr DWORD kCsmiRaidConfigStatus = 41;
constexpr DWORD kCsmiRaidConfigInformation = 42;
constexpr DWORD kCsmiRaidConfigDriveCount = 43;
constexpr DWORD kCsmiRaidConfigDrives = 64;
constexpr BYTE kCsmiDriveCountTooBig = 0xF1;
constexpr BYTE kCsmiDriveCountSuppressed = 0xF2;

constexpr DWORD kCsmiRaidDriveSize = 136;
constexpr DWORD kCsmiRaidDriveModel = 0;
constexpr DWORD kCsmiRaidDriveModelSize = 40;
constexpr DWORD kCsmiRaidDriveFirmware = 40;
constexpr DWORD kCsmiRaidDriveFirmwareSize = 8;
constexpr DWORD kCsmiRaidDriveSerialNumber = 48;
constexpr DWORD kCsmiRaidDriveSerialNumberSize = 40;
constexpr DWORD kCsmiRaidDriveSasAddress = 88;
constexpr DWORD kCsmiRaidDriveSasLun = 96;
constexpr DWORD kCsmiRaidDriveStatus = 104;
constexpr DWORD kCsmiRaidDriveUsage = 105;
// bRaidType of a set.
constexpr BYTE kCsmiRaidTypeNone = 0;
constexpr BYTE kCsmiRaidType0 = 1;
constexpr BYTE kCsmiRaidType1 = 2;
constexpr BYTE kCsmiRaidType10 = 3;
constexpr BYTE kCsmiRaidType5 = 4;
constexpr BYTE kCsmiRaidType15 = 5;
constexpr BYTE kCsmiRaidType6 = 6;
constexpr BYTE kCsmiRaidType50 = 7;
constexpr BYTE kCsmiRaidTypeVolume = 8;
constexpr BYTE kCsmiRaidType1E = 9;
constexpr BYTE kCsmiRaidTypeOther = 255;
// bStatus of a set.
constexpr BYTE kCsmiRaidSetOk = 0;
constexpr BYTE kCsmiRaidSetDegraded = 1;
constexpr BYTE kCsmiRaidSetRebuilding = 2;
constexpr BYTE kCsmiRaidSetFailed = 3;
constexpr BYTE kCsmiRaidSetOffline = 4;
constexpr BYTE kCsmiRaidSetTransforming = 5;
// bDriveStatus and bDriveUsage of a drive entry.
constexpr BYTE kCsmiDriveStatusOk = 0;
constexpr BYTE kCsmiDriveStatusRebuilding = 1;
constexpr BYTE kCsmiDriveStatusFailed = 2;
constexpr BYTE kCsmiDriveStatusDegraded = 3;
constexpr BYTE kCsmiDriveStatusOffline = 4;
constexpr BYTE kCsmiDriveStatusQueued = 5;
constexpr BYTE kCsmiUsageNotUsed = 0;
constexpr BYTE kCsmiUsageMember = 1;
constexpr BYTE kCsmiUsageSpare = 2;
constexpr BYTE kCsmiUsageActiveSpare = 3;

// GET_PHY_INFO: the buffer holds 32 entries whatever bNumberOfPhys says.
constexpr DWORD kCsmiPhyInfoSize = 2080;
constexpr DWORD kCsmiPhyInfoNumberOfPhys = 28;
constexpr DWORD kCsmiPhyInfoPhys = 32;
constexpr DWORD kCsmiPhyInfoMaxEntries = 32;

constexpr DWORD kCsmiPhyEntrySize = 64;
constexpr DWORD kCsmiPhyIdentify = 0;  // the phy's own identity
constexpr DWORD kCsmiPhyPortIdentifier = 28;
constexpr DWORD kCsmiPhyNegotiatedLinkRate = 29;
constexpr DWORD kCsmiPhyMinimumLinkRate = 30;
constexpr DWORD kCsmiPhyMaximumLinkRate = 31;
constexpr DWORD kCsmiPhyChangeCount = 32;
constexpr DWORD kCsmiPhyAttached = 36;  // the identity of what is attached
// Within an identity (Identify or Attached), 28 bytes.
constexpr DWORD kCsmiIdentitySize = 28;
constexpr DWORD kCsmiIdentityDeviceType = 0;
constexpr DWORD kCsmiIdentityInitiatorProtocol = 2;
constexpr DWORD kCsmiIdentityTargetProtocol = 3;
constexpr DWORD kCsmiIdentitySasAddress = 12;
constexpr DWORD kCsmiIdentityPhyIdentifier = 20;
constexpr DWORD kCsmiSasAddressSize = 8;

constexpr BYTE kCsmiDeviceNone = 0x00;
constexpr BYTE kCsmiDeviceEnd = 0x10;
constexpr BYTE kCsmiDeviceEdgeExpander = 0x20;
constexpr BYTE kCsmiDeviceFanoutExpander = 0x30;
constexpr BYTE kCsmiProtocolSata = 0x01;
constexpr BYTE kCsmiProtocolSmp = 0x02;
constexpr BYTE kCsmiProtocolStp = 0x04;
constexpr BYTE kCsmiProtocolSsp = 0x08;
constexpr BYTE kCsmiLinkRate1_5 = 0x08;
constexpr BYTE kCsmiLinkRate3_0 = 0x09;
constexpr BYTE kCsmiLinkRate6_0 = 0x0A;

// STP_PASSTHRU: parameters, then the status the driver fills, then the data area.
constexpr DWORD kCsmiStpSize = 168;  // without data; the data area adds the data length
constexpr DWORD kCsmiStpPhyIdentifier = 28;
constexpr DWORD kCsmiStpPortIdentifier = 29;
constexpr DWORD kCsmiStpConnectionRate = 30;
constexpr DWORD kCsmiStpDestinationSasAddress = 32;
constexpr DWORD kCsmiStpCommandFis = 44;
constexpr DWORD kCsmiFisSize = 20;
constexpr DWORD kCsmiStpFlags = 64;
constexpr DWORD kCsmiStpDataLength = 68;
constexpr DWORD kCsmiStpConnectionStatus = 72;
constexpr DWORD kCsmiStpStatusFis = 76;
constexpr DWORD kCsmiStpScr = 96;
constexpr DWORD kCsmiStpScrCount = 16;
constexpr DWORD kCsmiStpDataBytes = 160;
constexpr DWORD kCsmiStpData = 164;
constexpr BYTE kCsmiPortAny = 0xFF;  // drivers address the disk by phy or SAS address instead
constexpr DWORD kCsmiStpFlagRead = 0x01;
constexpr DWORD kCsmiStpFlagWrite = 0x02;
constexpr DWORD kCsmiStpFlagUnspecified = 0x04;
constexpr DWORD kCsmiStpFlagPio = 0x10;
constexpr DWORD kCsmiStpFlagDma = 0x20;
constexpr BYTE kCsmiConnectionAccepted = 0;

// Single bytes of the caller's buffer; wider fields through platform/byte_order.h (little-endian).
inline BYTE csmiRead8(const void* buffer, DWORD offset) { return static_cast<const BYTE*>(buffer)[offset]; }
inline void csmiWrite8(void* buffer, DWORD offset, BYTE value) { static_cast<BYTE*>(buffer)[offset] = value; }

// The natural layouts, for the compiler's check only.
namespace csmi_layout_check {
struct Header {
    DWORD headerLength;
    BYTE signature[8];
    DWORD timeout;
    DWORD controlCode;
    DWORD returnCode;
    DWORD length;
};
static_assert(sizeof(Header) == kCsmiHeaderSize);
static_assert(offsetof(Header, headerLength) == kCsmiHeaderHeaderLength);
static_assert(offsetof(Header, signature) == kCsmiHeaderSignature);
static_assert(offsetof(Header, timeout) == kCsmiHeaderTimeout);
static_assert(offsetof(Header, controlCode) == kCsmiHeaderControlCode);
static_assert(offsetof(Header, returnCode) == kCsmiHeaderReturnCode);
static_assert(offsetof(Header, length) == kCsmiHeaderLength);

struct DriverInfo {
    Header header;
    BYTE name[81];
    BYTE description[81];
    WORD majorRevision, minorRevision, buildRevision, releaseRevision;
    WORD csmiMajorRevision, csmiMinorRevision;
};
static_assert(sizeof(DriverInfo) == kCsmiDriverInfoSize);
static_assert(offsetof(DriverInfo, name) == kCsmiDriverInfoName);
static_assert(offsetof(DriverInfo, description) == kCsmiDriverInfoDescription);
static_assert(offsetof(DriverInfo, majorRevision) == kCsmiDriverInfoMajorRevision);
static_assert(offsetof(DriverInfo, minorRevision) == kCsmiDriverInfoMinorRevision);
static_assert(offsetof(DriverInfo, buildRevision) == kCsmiDriverInfoBuildRevision);
static_assert(offsetof(DriverInfo, releaseRevision) == kCsmiDriverInfoReleaseRevision);
static_assert(offsetof(DriverInfo, csmiMajorRevision) == kCsmiDriverInfoCsmiMajorRevision);
static_assert(offsetof(DriverInfo, csmiMinorRevision) == kCsmiDriverInfoCsmiMinorRevision);

struct ControllerConfig {
    Header header;
    DWORD baseIoAddress;
    DWORD baseMemoryLow, baseMemoryHigh;
    DWORD boardId;
    WORD slotNumber;
    BYTE controllerClass;
    BYTE ioBusType;
    BYTE busAddress[32];  // PCI: bus, device, function, reserved
    BYTE serialNumber[81];
    WORD majorRevision, minorRevision, buildRevision, releaseRevision;
    WORD biosMajorRevision, biosMinorRevision, biosBuildRevision, biosReleaseRevision;
    DWORD controllerFlags;
    BYTE reserved[24];
};
static_assert(sizeof(ControllerConfig) == kCsmiConfigSize);
static_assert(offsetof(ControllerConfig, baseIoAddress) == kCsmiConfigBaseIoAddress);
static_assert(offsetof(ControllerConfig, baseMemoryLow) == kCsmiConfigBaseMemoryLow);
static_assert(offsetof(ControllerConfig, baseMemoryHigh) == kCsmiConfigBaseMemoryHigh);
static_assert(offsetof(ControllerConfig, boardId) == kCsmiConfigBoardId);
static_assert(offsetof(ControllerConfig, slotNumber) == kCsmiConfigSlotNumber);
static_assert(offsetof(ControllerConfig, controllerClass) == kCsmiConfigControllerClass);
static_assert(offsetof(ControllerConfig, ioBusType) == kCsmiConfigIoBusType);
static_assert(offsetof(ControllerConfig, busAddress) == kCsmiConfigPciBus);
static_assert(kCsmiConfigPciDevice == kCsmiConfigPciBus + 1 && kCsmiConfigPciFunction == kCsmiConfigPciBus + 2);
static_assert(offsetof(ControllerConfig, serialNumber) == kCsmiConfigSerialNumber);
static_assert(offsetof(ControllerConfig, majorRevision) == kCsmiConfigMajorRevision);
static_assert(offsetof(ControllerConfig, minorRevision) == kCsmiConfigMinorRevision);
static_assert(offsetof(ControllerConfig, buildRevision) == kCsmiConfigBuildRevision);
static_assert(offsetof(ControllerConfig, releaseRevision) == kCsmiConfigReleaseRevision);
static_assert(offsetof(ControllerConfig, biosMajorRevision) == kCsmiConfigBiosMajorRevision);
static_assert(offsetof(ControllerConfig, biosMinorRevision) == kCsmiConfigBiosMinorRevision);
static_assert(offsetof(ControllerConfig, biosBuildRevision) == kCsmiConfigBiosBuildRevision);
static_assert(offsetof(ControllerConfig, biosReleaseRevision) == kCsmiConfigBiosReleaseRevision);
static_assert(offsetof(ControllerConfig, controllerFlags) == kCsmiConfigControllerFlags);

struct ControllerStatus {
    Header header;
    DWORD status;
    DWORD offlineReason;
    BYTE reserved[28];
};
static_assert(sizeof(ControllerStatus) == kCsmiStatusBufferSize);
static_assert(offsetof(ControllerStatus, status) == kCsmiStatusStatus);
static_assert(offsetof(ControllerStatus, offlineReason) == kCsmiStatusOfflineReason);

struct RaidInfo {
    Header header;
    DWORD numRaidSets;
    DWORD maxDrivesPerSet;
    DWORD maxRaidSets;
    BYTE maxRaidTypes;
    BYTE reserved[87];
};
static_assert(sizeof(RaidInfo) == kCsmiRaidInfoSize);
static_assert(offsetof(RaidInfo, numRaidSets) == kCsmiRaidInfoNumRaidSets);
static_assert(offsetof(RaidInfo, maxDrivesPerSet) == kCsmiRaidInfoMaxDrivesPerSet);
static_assert(offsetof(RaidInfo, maxRaidSets) == kCsmiRaidInfoMaxRaidSets);
static_assert(offsetof(RaidInfo, maxRaidTypes) == kCsmiRaidInfoMaxRaidTypes);

struct RaidDrive {
    BYTE model[40];
    BYTE firmware[8];
    BYTE serialNumber[40];
    BYTE sasAddress[8];
    BYTE sasLun[8];
    BYTE driveStatus;
    BYTE driveUsage;
    BYTE reserved[30];
};
static_assert(sizeof(RaidDrive) == kCsmiRaidDriveSize);
static_assert(offsetof(RaidDrive, model) == kCsmiRaidDriveModel && sizeof(RaidDrive::model) == kCsmiRaidDriveModelSize);
static_assert(offsetof(RaidDrive, firmware) == kCsmiRaidDriveFirmware);
static_assert(offsetof(RaidDrive, serialNumber) == kCsmiRaidDriveSerialNumber);
static_assert(offsetof(RaidDrive, sasAddress) == kCsmiRaidDriveSasAddress);
static_assert(offsetof(RaidDrive, sasLun) == kCsmiRaidDriveSasLun);
static_assert(offsetof(RaidDrive, driveStatus) == kCsmiRaidDriveStatus);
static_assert(offsetof(RaidDrive, driveUsage) == kCsmiRaidDriveUsage);

struct RaidConfig {
    Header header;
    DWORD raidSetIndex;
    DWORD capacityMb;
    DWORD stripeSizeKb;
    BYTE raidType;
    BYTE status;
    BYTE information;
    BYTE driveCount;
    BYTE reserved[20];
    RaidDrive drives[1];
};
static_assert(offsetof(RaidConfig, drives) == kCsmiRaidConfigFixedSize);
static_assert(sizeof(RaidConfig) == kCsmiRaidConfigFixedSize + kCsmiRaidDriveSize);
static_assert(offsetof(RaidConfig, raidSetIndex) == kCsmiRaidConfigRaidSetIndex);
static_assert(offsetof(RaidConfig, capacityMb) == kCsmiRaidConfigCapacityMb);
static_assert(offsetof(RaidConfig, stripeSizeKb) == kCsmiRaidConfigStripeSizeKb);
static_assert(offsetof(RaidConfig, raidType) == kCsmiRaidConfigRaidType);
static_assert(offsetof(RaidConfig, status) == kCsmiRaidConfigStatus);
static_assert(offsetof(RaidConfig, information) == kCsmiRaidConfigInformation);
static_assert(offsetof(RaidConfig, driveCount) == kCsmiRaidConfigDriveCount);

struct Identity {
    BYTE deviceType;
    BYTE restricted;
    BYTE initiatorProtocol;
    BYTE targetProtocol;
    BYTE restricted2[8];
    BYTE sasAddress[8];
    BYTE phyIdentifier;
    BYTE signalClass;
    BYTE reserved[6];
};
static_assert(sizeof(Identity) == kCsmiIdentitySize);
static_assert(offsetof(Identity, deviceType) == kCsmiIdentityDeviceType);
static_assert(offsetof(Identity, initiatorProtocol) == kCsmiIdentityInitiatorProtocol);
static_assert(offsetof(Identity, targetProtocol) == kCsmiIdentityTargetProtocol);
static_assert(offsetof(Identity, sasAddress) == kCsmiIdentitySasAddress);
static_assert(offsetof(Identity, phyIdentifier) == kCsmiIdentityPhyIdentifier);

struct PhyEntry {
    Identity identify;
    BYTE portIdentifier;
    BYTE negotiatedLinkRate;
    BYTE minimumLinkRate;
    BYTE maximumLinkRate;
    BYTE phyChangeCount;
    BYTE autoDiscover;
    BYTE phyFeatures;
    BYTE reserved;
    Identity attached;
};
static_assert(sizeof(PhyEntry) == kCsmiPhyEntrySize);
static_assert(offsetof(PhyEntry, identify) == kCsmiPhyIdentify);
static_assert(offsetof(PhyEntry, portIdentifier) == kCsmiPhyPortIdentifier);
static_assert(offsetof(PhyEntry, negotiatedLinkRate) == kCsmiPhyNegotiatedLinkRate);
static_assert(offsetof(PhyEntry, minimumLinkRate) == kCsmiPhyMinimumLinkRate);
static_assert(offsetof(PhyEntry, maximumLinkRate) == kCsmiPhyMaximumLinkRate);
static_assert(offsetof(PhyEntry, phyChangeCount) == kCsmiPhyChangeCount);
static_assert(offsetof(PhyEntry, attached) == kCsmiPhyAttached);

struct PhyInfo {
    Header header;
    BYTE numberOfPhys;
    BYTE reserved[3];
    PhyEntry phys[32];
};
static_assert(sizeof(PhyInfo) == kCsmiPhyInfoSize);
static_assert(offsetof(PhyInfo, numberOfPhys) == kCsmiPhyInfoNumberOfPhys);
static_assert(offsetof(PhyInfo, phys) == kCsmiPhyInfoPhys);
static_assert(sizeof(PhyInfo::phys) / sizeof(PhyEntry) == kCsmiPhyInfoMaxEntries);

struct StpPassthru {
    Header header;
    BYTE phyIdentifier;
    BYTE portIdentifier;
    BYTE connectionRate;
    BYTE reserved;
    BYTE destinationSasAddress[8];
    BYTE reserved2[4];
    BYTE commandFis[20];
    DWORD flags;
    DWORD dataLength;
    BYTE connectionStatus;
    BYTE reserved3[3];
    BYTE statusFis[20];
    DWORD scr[16];
    DWORD dataBytes;
    BYTE data[1];
};
static_assert(sizeof(StpPassthru) == kCsmiStpSize);
static_assert(offsetof(StpPassthru, phyIdentifier) == kCsmiStpPhyIdentifier);
static_assert(offsetof(StpPassthru, portIdentifier) == kCsmiStpPortIdentifier);
static_assert(offsetof(StpPassthru, connectionRate) == kCsmiStpConnectionRate);
static_assert(offsetof(StpPassthru, destinationSasAddress) == kCsmiStpDestinationSasAddress);
static_assert(offsetof(StpPassthru, commandFis) == kCsmiStpCommandFis);
static_assert(offsetof(StpPassthru, flags) == kCsmiStpFlags);
static_assert(offsetof(StpPassthru, dataLength) == kCsmiStpDataLength);
static_assert(offsetof(StpPassthru, connectionStatus) == kCsmiStpConnectionStatus);
static_assert(offsetof(StpPassthru, statusFis) == kCsmiStpStatusFis);
static_assert(offsetof(StpPassthru, scr) == kCsmiStpScr);
static_assert(offsetof(StpPassthru, dataBytes) == kCsmiStpDataBytes);
static_assert(offsetof(StpPassthru, data) == kCsmiStpData);
}  // namespace csmi_layout_check
