// The simulated CSMI controller's own names for the CSMI-SAS buffers it checks and answers, written from the
// interface and not shared with the product's layout, so that a mistake in the product's names cannot hide in the
// simulator. Offsets count from the start of the whole buffer, the SRB_IO_CONTROL header included.
#pragma once

#include <cstdint>

#include "platform/byte_order.h"

constexpr uint32_t kSimIoctlScsiMiniport = 0x0004D008u;

// SRB_IO_CONTROL, the header of every CSMI buffer.
constexpr uint32_t kSimCsmiHeaderSize = 28;
constexpr uint32_t kSimCsmiHeaderHeaderLength = 0;
constexpr uint32_t kSimCsmiHeaderSignature = 4;
constexpr uint32_t kSimCsmiSignatureSize = 8;  // 7 characters and a NUL
constexpr uint32_t kSimCsmiHeaderTimeout = 12;
constexpr uint32_t kSimCsmiHeaderControlCode = 16;
constexpr uint32_t kSimCsmiHeaderReturnCode = 20;
constexpr uint32_t kSimCsmiHeaderLength = 24;

// Control codes, Windows numbering, by the signature they travel under.
constexpr uint32_t kSimCsmiGetDriverInfo = 1;
constexpr uint32_t kSimCsmiGetCntlrConfig = 2;
constexpr uint32_t kSimCsmiGetCntlrStatus = 3;
constexpr uint32_t kSimCsmiFirmwareDownload = 4;
constexpr uint32_t kSimCsmiGetRaidInfo = 10;
constexpr uint32_t kSimCsmiGetRaidConfig = 11;
constexpr uint32_t kSimCsmiSetRaidOperation = 15;
constexpr uint32_t kSimCsmiGetPhyInfo = 20;
constexpr uint32_t kSimCsmiStpPassthru = 25;
constexpr uint32_t kSimCsmiGetLocation = 31;
// The rest of the codes, which a machine file may name to make them fail.
constexpr uint32_t kSimCsmiGetRaidFeatures = 12;
constexpr uint32_t kSimCsmiSetRaidControl = 13;
constexpr uint32_t kSimCsmiGetRaidElement = 14;
constexpr uint32_t kSimCsmiSetPhyInfo = 21;
constexpr uint32_t kSimCsmiGetLinkErrors = 22;
constexpr uint32_t kSimCsmiSmpPassthru = 23;
constexpr uint32_t kSimCsmiSspPassthru = 24;
constexpr uint32_t kSimCsmiGetSataSignature = 26;
constexpr uint32_t kSimCsmiGetScsiAddress = 27;
constexpr uint32_t kSimCsmiGetDeviceAddress = 28;
constexpr uint32_t kSimCsmiTaskManagement = 29;
constexpr uint32_t kSimCsmiGetConnectorInfo = 30;

// The signature a driver expects with a control code; null for a code outside every group.
inline const char* simCsmiSignatureFor(uint32_t code) {
    if (code >= kSimCsmiGetDriverInfo && code <= kSimCsmiFirmwareDownload) return "CSMIALL";
    if (code >= kSimCsmiGetRaidInfo && code <= kSimCsmiSetRaidOperation) return "CSMIARY";
    if (code >= kSimCsmiGetPhyInfo && code <= kSimCsmiGetLocation) return "CSMISAS";
    return nullptr;
}

// ReturnCode values.
constexpr uint32_t kSimCsmiStatusSuccess = 0;
constexpr uint32_t kSimCsmiStatusBadControlCode = 2;
constexpr uint32_t kSimCsmiStatusInvalidParameter = 3;
constexpr uint32_t kSimCsmiStatusRaidSetOutOfRange = 1000;
constexpr uint32_t kSimCsmiStatusPhyDoesNotExist = 2002;
constexpr uint32_t kSimCsmiStatusNoSataDevice = 2009;

// GET_DRIVER_INFO.
constexpr uint32_t kSimCsmiDriverInfoSize = 204;
constexpr uint32_t kSimCsmiDriverTextSize = 81;
constexpr uint32_t kSimCsmiDriverInfoName = 28;
constexpr uint32_t kSimCsmiDriverInfoDescription = 109;
constexpr uint32_t kSimCsmiDriverInfoMajorRevision = 190;
constexpr uint32_t kSimCsmiDriverInfoMinorRevision = 192;
constexpr uint32_t kSimCsmiDriverInfoBuildRevision = 194;
constexpr uint32_t kSimCsmiDriverInfoReleaseRevision = 196;
constexpr uint32_t kSimCsmiDriverInfoCsmiMajorRevision = 198;
constexpr uint32_t kSimCsmiDriverInfoCsmiMinorRevision = 200;

// GET_CNTLR_CONFIG.
constexpr uint32_t kSimCsmiConfigSize = 208;
constexpr uint32_t kSimCsmiConfigBaseIoAddress = 28;
constexpr uint32_t kSimCsmiConfigBaseMemoryLow = 32;
constexpr uint32_t kSimCsmiConfigBaseMemoryHigh = 36;
constexpr uint32_t kSimCsmiConfigBoardId = 40;
constexpr uint32_t kSimCsmiConfigSlotNumber = 44;
constexpr uint32_t kSimCsmiConfigControllerClass = 46;
constexpr uint32_t kSimCsmiConfigIoBusType = 47;
constexpr uint32_t kSimCsmiConfigPciBus = 48;
constexpr uint32_t kSimCsmiConfigPciDevice = 49;
constexpr uint32_t kSimCsmiConfigPciFunction = 50;
constexpr uint32_t kSimCsmiConfigSerialNumber = 80;
constexpr uint32_t kSimCsmiConfigSerialNumberSize = 81;
constexpr uint32_t kSimCsmiConfigMajorRevision = 162;
constexpr uint32_t kSimCsmiConfigMinorRevision = 164;
constexpr uint32_t kSimCsmiConfigBuildRevision = 166;
constexpr uint32_t kSimCsmiConfigReleaseRevision = 168;
constexpr uint32_t kSimCsmiConfigBiosMajorRevision = 170;
constexpr uint32_t kSimCsmiConfigBiosMinorRevision = 172;
constexpr uint32_t kSimCsmiConfigBiosBuildRevision = 174;
constexpr uint32_t kSimCsmiConfigBiosReleaseRevision = 176;
constexpr uint32_t kSimCsmiConfigControllerFlags = 180;

// GET_CNTLR_STATUS.
constexpr uint32_t kSimCsmiStatusBufferSize = 64;
constexpr uint32_t kSimCsmiStatusStatus = 28;
constexpr uint32_t kSimCsmiStatusOfflineReason = 32;
constexpr uint32_t kSimCsmiControllerGood = 1;
constexpr uint32_t kSimCsmiControllerFailed = 2;
constexpr uint32_t kSimCsmiControllerOffline = 3;
constexpr uint32_t kSimCsmiControllerPowerOff = 4;

// GET_RAID_INFO.
constexpr uint32_t kSimCsmiRaidInfoSize = 128;
constexpr uint32_t kSimCsmiRaidInfoNumRaidSets = 28;
constexpr uint32_t kSimCsmiRaidInfoMaxDrivesPerSet = 32;
constexpr uint32_t kSimCsmiRaidInfoMaxRaidSets = 36;
constexpr uint32_t kSimCsmiRaidInfoMaxRaidTypes = 40;

// GET_RAID_CONFIG: a fixed part, then one drive entry per member.
constexpr uint32_t kSimCsmiRaidConfigFixedSize = 64;
constexpr uint32_t kSimCsmiRaidConfigRaidSetIndex = 28;
constexpr uint32_t kSimCsmiRaidConfigCapacityMb = 32;
constexpr uint32_t kSimCsmiRaidConfigStripeSizeKb = 36;
constexpr uint32_t kSimCsmiRaidConfigRaidType = 40;
constexpr uint32_t kSimCsmiRaidConfigStatus = 41;
constexpr uint32_t kSimCsmiRaidConfigInformation = 42;
constexpr uint32_t kSimCsmiRaidConfigDriveCount = 43;
constexpr uint32_t kSimCsmiRaidConfigDrives = 64;
constexpr uint8_t kSimCsmiDriveCountTooBig = 0xF1;
constexpr uint8_t kSimCsmiDriveCountSuppressed = 0xF2;
// bStatus of a set.
constexpr uint8_t kSimCsmiRaidSetOk = 0;
constexpr uint8_t kSimCsmiRaidSetDegraded = 1;
constexpr uint8_t kSimCsmiRaidSetRebuilding = 2;
constexpr uint8_t kSimCsmiRaidSetFailed = 3;
constexpr uint8_t kSimCsmiRaidSetOffline = 4;
constexpr uint8_t kSimCsmiRaidSetTransforming = 5;

constexpr uint32_t kSimCsmiRaidDriveSize = 136;
constexpr uint32_t kSimCsmiRaidDriveModel = 0;
constexpr uint32_t kSimCsmiRaidDriveModelSize = 40;
constexpr uint32_t kSimCsmiRaidDriveFirmware = 40;
constexpr uint32_t kSimCsmiRaidDriveFirmwareSize = 8;
constexpr uint32_t kSimCsmiRaidDriveSerialNumber = 48;
constexpr uint32_t kSimCsmiRaidDriveSerialNumberSize = 40;
constexpr uint32_t kSimCsmiRaidDriveSasAddress = 88;
constexpr uint32_t kSimCsmiSasAddressSize = 8;
constexpr uint32_t kSimCsmiRaidDriveStatus = 104;
constexpr uint32_t kSimCsmiRaidDriveUsage = 105;
// bDriveStatus and bDriveUsage of a drive entry.
constexpr uint8_t kSimCsmiDriveStatusOk = 0;
constexpr uint8_t kSimCsmiDriveStatusRebuilding = 1;
constexpr uint8_t kSimCsmiDriveStatusFailed = 2;
constexpr uint8_t kSimCsmiDriveStatusDegraded = 3;
constexpr uint8_t kSimCsmiDriveStatusOffline = 4;
constexpr uint8_t kSimCsmiDriveStatusQueued = 5;
constexpr uint8_t kSimCsmiUsageNotUsed = 0;
constexpr uint8_t kSimCsmiUsageMember = 1;
constexpr uint8_t kSimCsmiUsageSpare = 2;
constexpr uint8_t kSimCsmiUsageActiveSpare = 3;

// GET_PHY_INFO: the count, then 32 phy entries whatever the count says.
constexpr uint32_t kSimCsmiPhyInfoSize = 2080;
constexpr uint32_t kSimCsmiPhyInfoNumberOfPhys = 28;
constexpr uint32_t kSimCsmiPhyInfoPhys = 32;
constexpr uint32_t kSimCsmiPhyInfoMaxEntries = 32;

constexpr uint32_t kSimCsmiPhyEntrySize = 64;
constexpr uint32_t kSimCsmiPhyIdentify = 0;
constexpr uint32_t kSimCsmiPhyPortIdentifier = 28;
constexpr uint32_t kSimCsmiPhyNegotiatedLinkRate = 29;
constexpr uint32_t kSimCsmiPhyChangeCount = 32;
constexpr uint32_t kSimCsmiPhyAttached = 36;

// The 28-byte identity of a phy or of what is attached to it.
constexpr uint32_t kSimCsmiIdentityDeviceType = 0;
constexpr uint32_t kSimCsmiIdentityInitiatorProtocol = 2;
constexpr uint32_t kSimCsmiIdentityTargetProtocol = 3;
constexpr uint32_t kSimCsmiIdentitySasAddress = 12;
constexpr uint32_t kSimCsmiIdentityPhyIdentifier = 20;
constexpr uint8_t kSimCsmiDeviceNone = 0x00;
constexpr uint8_t kSimCsmiDeviceEnd = 0x10;
constexpr uint8_t kSimCsmiDeviceEdgeExpander = 0x20;
constexpr uint8_t kSimCsmiDeviceFanoutExpander = 0x30;
constexpr uint8_t kSimCsmiProtocolSata = 0x01;
constexpr uint8_t kSimCsmiProtocolSmp = 0x02;
constexpr uint8_t kSimCsmiProtocolStp = 0x04;
constexpr uint8_t kSimCsmiProtocolSsp = 0x08;
constexpr uint8_t kSimCsmiLinkRate1_5 = 0x08;
constexpr uint8_t kSimCsmiLinkRate3_0 = 0x09;
constexpr uint8_t kSimCsmiLinkRate6_0 = 0x0A;

// STP_PASSTHRU: the fixed part, then the data area.
constexpr uint32_t kSimCsmiStpSize = 168;
constexpr uint32_t kSimCsmiStpPhyIdentifier = 28;
constexpr uint32_t kSimCsmiStpPortIdentifier = 29;
constexpr uint32_t kSimCsmiStpConnectionRate = 30;
constexpr uint32_t kSimCsmiStpDestinationSasAddress = 32;
constexpr uint32_t kSimCsmiStpCommandFis = 44;
constexpr uint32_t kSimCsmiFisSize = 20;
constexpr uint32_t kSimCsmiStpFlags = 64;
constexpr uint32_t kSimCsmiStpDataLength = 68;
constexpr uint32_t kSimCsmiStpConnectionStatus = 72;
constexpr uint32_t kSimCsmiStpStatusFis = 76;
constexpr uint32_t kSimCsmiStpScr = 96;
constexpr uint32_t kSimCsmiStpScrCount = 16;
constexpr uint32_t kSimCsmiStpDataBytes = 160;
constexpr uint32_t kSimCsmiStpData = 164;

static_assert(kSimCsmiStpData + 4 == kSimCsmiStpSize);  // the first data word counts in the fixed part
static_assert(kSimCsmiPhyInfoPhys + kSimCsmiPhyInfoMaxEntries * kSimCsmiPhyEntrySize == kSimCsmiPhyInfoSize);
static_assert(kSimCsmiStpScr + kSimCsmiStpScrCount * 4 == kSimCsmiStpDataBytes);

inline uint8_t simCsmiRead8(const uint8_t* buffer, uint32_t offset) { return buffer[offset]; }
inline void simCsmiWrite8(uint8_t* buffer, uint32_t offset, uint8_t value) { buffer[offset] = value; }
