// The CSMI controller model: a strict driver's checks of the header, then answers from the description.
#include "csmi_controller.h"

#include <algorithm>
#include <cstring>

#include "device/device_codes.h"
#include "platform/csmi_layout.h"
#include "scsi_port_model.h"

namespace {

void writeText(uint8_t* buffer, uint32_t offset, uint32_t width, const std::string& text) {
    std::memcpy(buffer + offset, text.data(), std::min<size_t>(width, text.size()));
}

// The size a request of this code must have, or 0 where the size depends on the request itself.
uint32_t fixedSizeOf(uint32_t controlCode) {
    switch (controlCode) {
    case kCsmiGetDriverInfo: return kCsmiDriverInfoSize;
    case kCsmiGetCntlrConfig: return kCsmiConfigSize;
    case kCsmiGetCntlrStatus: return kCsmiStatusBufferSize;
    case kCsmiGetRaidInfo: return kCsmiRaidInfoSize;
    case kCsmiGetPhyInfo: return kCsmiPhyInfoSize;
    default: return 0;
    }
}

void clearBody(uint8_t* buffer, uint32_t size) { std::memset(buffer + kCsmiHeaderSize, 0, size - kCsmiHeaderSize); }

void answerDriverInfo(uint8_t* b, const SimCsmiDriverInfo& info) {
    clearBody(b, kCsmiDriverInfoSize);
    writeText(b, kCsmiDriverInfoName, kCsmiDriverTextSize, info.name);
    writeText(b, kCsmiDriverInfoDescription, kCsmiDriverTextSize, info.description);
    csmiWrite16(b, kCsmiDriverInfoMajorRevision, info.revision[0]);
    csmiWrite16(b, kCsmiDriverInfoMinorRevision, info.revision[1]);
    csmiWrite16(b, kCsmiDriverInfoBuildRevision, info.revision[2]);
    csmiWrite16(b, kCsmiDriverInfoReleaseRevision, info.revision[3]);
    csmiWrite16(b, kCsmiDriverInfoCsmiMajorRevision, info.csmiRevision[0]);
    csmiWrite16(b, kCsmiDriverInfoCsmiMinorRevision, info.csmiRevision[1]);
}

void answerConfig(uint8_t* b, const SimCsmiConfig& c) {
    clearBody(b, kCsmiConfigSize);
    csmiWrite32(b, kCsmiConfigBaseIoAddress, c.baseIoAddress);
    csmiWrite32(b, kCsmiConfigBaseMemoryLow, uint32_t(c.baseMemoryAddress));
    csmiWrite32(b, kCsmiConfigBaseMemoryHigh, uint32_t(c.baseMemoryAddress >> 32));
    csmiWrite32(b, kCsmiConfigBoardId, c.boardId);
    csmiWrite16(b, kCsmiConfigSlotNumber, c.slotNumber);
    csmiWrite8(b, kCsmiConfigControllerClass, c.controllerClass);
    csmiWrite8(b, kCsmiConfigIoBusType, c.ioBusType);
    csmiWrite8(b, kCsmiConfigPciBus, c.pciBus);
    csmiWrite8(b, kCsmiConfigPciDevice, c.pciDevice);
    csmiWrite8(b, kCsmiConfigPciFunction, c.pciFunction);
    writeText(b, kCsmiConfigSerialNumber, kCsmiConfigSerialNumberSize, c.serialNumber);
    const uint32_t revisions[] = {kCsmiConfigMajorRevision, kCsmiConfigMinorRevision, kCsmiConfigBuildRevision,
                                  kCsmiConfigReleaseRevision};
    const uint32_t biosRevisions[] = {kCsmiConfigBiosMajorRevision, kCsmiConfigBiosMinorRevision,
                                      kCsmiConfigBiosBuildRevision, kCsmiConfigBiosReleaseRevision};
    for (int i = 0; i < 4; ++i) {
        csmiWrite16(b, revisions[i], c.revision[i]);
        csmiWrite16(b, biosRevisions[i], c.biosRevision[i]);
    }
    csmiWrite32(b, kCsmiConfigControllerFlags, c.controllerFlags);
}

void answerStatus(uint8_t* b, const SimCsmiStatus& s) {
    clearBody(b, kCsmiStatusBufferSize);
    csmiWrite32(b, kCsmiStatusStatus, s.status);
    csmiWrite32(b, kCsmiStatusOfflineReason, s.offlineReason);
}

void answerRaidInfo(uint8_t* b, const SimCsmiRaid& r) {
    clearBody(b, kCsmiRaidInfoSize);
    csmiWrite32(b, kCsmiRaidInfoNumRaidSets, r.reportedSetCount ? *r.reportedSetCount : uint32_t(r.sets.size()));
    csmiWrite32(b, kCsmiRaidInfoMaxDrivesPerSet, r.maxDrivesPerSet);
    csmiWrite32(b, kCsmiRaidInfoMaxRaidSets, r.maxRaidSets);
    csmiWrite8(b, kCsmiRaidInfoMaxRaidTypes, r.maxRaidTypes);
}

// The set index is the caller's input; a set with more drives than the buffer holds answers "too big" and no
// entries, as drivers do.
uint32_t answerRaidConfig(uint8_t* b, uint32_t size, SimCsmiRaid& r) {
    uint32_t index = csmiRead32(b, kCsmiRaidConfigRaidSetIndex);
    const SimCsmiRaidSet* found = simFindCsmiRaidSet(r, index);
    if (found == nullptr) return kCsmiStatusRaidSetOutOfRange;
    const SimCsmiRaidSet& set = *found;
    uint32_t room = (size - kCsmiRaidConfigFixedSize) / kCsmiRaidDriveSize;
    std::optional<uint8_t> code = set.driveCountCode;
    if (!code && (set.drives.size() > room || set.drives.size() >= kCsmiDriveCountTooBig)) code = kCsmiDriveCountTooBig;
    // With a code instead of a count the driver writes the fixed part only: the entry area keeps what the
    // caller's buffer held, the entries of the set answered before when the buffer is reused.
    clearBody(b, code ? kCsmiRaidConfigFixedSize : size);
    csmiWrite32(b, kCsmiRaidConfigRaidSetIndex, index);
    csmiWrite32(b, kCsmiRaidConfigCapacityMb, set.capacityMb);
    csmiWrite32(b, kCsmiRaidConfigStripeSizeKb, set.stripeSizeKb);
    csmiWrite8(b, kCsmiRaidConfigRaidType, set.raidType);
    csmiWrite8(b, kCsmiRaidConfigStatus, set.status);
    csmiWrite8(b, kCsmiRaidConfigInformation, set.information);
    if (code) {
        csmiWrite8(b, kCsmiRaidConfigDriveCount, *code);
        return kCsmiStatusSuccess;
    }
    csmiWrite8(b, kCsmiRaidConfigDriveCount, uint8_t(set.drives.size()));
    for (size_t k = 0; k < set.drives.size(); ++k) {
        const SimCsmiRaidDrive& d = set.drives[k];
        uint32_t entry = kCsmiRaidConfigDrives + uint32_t(k) * kCsmiRaidDriveSize;
        writeText(b, entry + kCsmiRaidDriveModel, kCsmiRaidDriveModelSize, d.model);
        writeText(b, entry + kCsmiRaidDriveFirmware, kCsmiRaidDriveFirmwareSize, d.firmware);
        writeText(b, entry + kCsmiRaidDriveSerialNumber, kCsmiRaidDriveSerialNumberSize, d.serialNumber);
        std::memcpy(b + entry + kCsmiRaidDriveSasAddress, d.sasAddress.data(), kCsmiSasAddressSize);
        csmiWrite8(b, entry + kCsmiRaidDriveStatus, d.status);
        csmiWrite8(b, entry + kCsmiRaidDriveUsage, d.usage);
    }
    return kCsmiStatusSuccess;
}

void answerPhyInfo(uint8_t* b, const SimCsmiDescription& d) {
    clearBody(b, kCsmiPhyInfoSize);
    size_t listed = std::min<size_t>(d.phys.size(), 255);
    csmiWrite8(b, kCsmiPhyInfoNumberOfPhys, d.reportedPhyCount ? *d.reportedPhyCount : uint8_t(listed));
    size_t entries = std::min<size_t>(listed, kCsmiPhyInfoMaxEntries);
    for (size_t i = 0; i < entries; ++i) {
        const SimCsmiPhy& phy = d.phys[i];
        uint32_t entry = kCsmiPhyInfoPhys + uint32_t(i) * kCsmiPhyEntrySize;
        csmiWrite8(b, entry + kCsmiPhyIdentify + kCsmiIdentityPhyIdentifier, uint8_t(i));
        csmiWrite8(b, entry + kCsmiPhyPortIdentifier, phy.portIdentifier);
        csmiWrite8(b, entry + kCsmiPhyNegotiatedLinkRate, phy.negotiatedLinkRate);
        csmiWrite8(b, entry + kCsmiPhyChangeCount, phy.changeCount);
        uint32_t attached = entry + kCsmiPhyAttached;
        csmiWrite8(b, attached + kCsmiIdentityDeviceType, phy.deviceType);
        csmiWrite8(b, attached + kCsmiIdentityInitiatorProtocol, phy.initiatorProtocols);
        csmiWrite8(b, attached + kCsmiIdentityTargetProtocol, phy.targetProtocols);
        std::memcpy(b + attached + kCsmiIdentitySasAddress, phy.sasAddress.data(), kCsmiSasAddressSize);
        csmiWrite8(b, attached + kCsmiIdentityPhyIdentifier, phy.phyIdentifier);
    }
}

}  // namespace

SimCsmiRaidSet* simFindCsmiRaidSet(SimCsmiRaid& raid, uint32_t index) {
    for (SimCsmiRaidSet& set : raid.sets)
        if (set.index == index) return &set;
    return nullptr;
}

SimCsmiController::SimCsmiController(SimCsmiDescription description) : description_(std::move(description)) {}

DWORD SimCsmiController::open() {
    std::lock_guard<std::mutex> guard(lock_);
    ++counters_.opens;
    return description_.openError;
}

void SimCsmiController::close() {
    std::lock_guard<std::mutex> guard(lock_);
    ++counters_.closes;
}

void SimCsmiController::change(const std::function<void(SimCsmiDescription&)>& edit) {
    std::lock_guard<std::mutex> guard(lock_);
    edit(description_);
}

SimCsmiDescription SimCsmiController::description() const {
    std::lock_guard<std::mutex> guard(lock_);
    return description_;
}

SimCsmiCounters SimCsmiController::counters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counters_;
}

void SimCsmiController::resetCounters() {
    std::lock_guard<std::mutex> guard(lock_);
    counters_ = SimCsmiCounters{};
}

// An empty result: the header and the size are what a driver accepts for this code.
std::string SimCsmiController::checkRequest(const uint8_t* b, uint32_t size, uint32_t controlCode) const {
    if (csmiRead32(b, kCsmiHeaderHeaderLength) != kCsmiHeaderSize) return "HeaderLength is not 28";
    const char* signature = csmiSignatureFor(controlCode);
    if (signature == nullptr) return "control code " + std::to_string(controlCode) + " belongs to no signature";
    if (std::memcmp(b + kCsmiHeaderSignature, signature, kCsmiSignatureSize) != 0) {
        return "signature does not match control code " + std::to_string(controlCode);
    }
    if (csmiRead32(b, kCsmiHeaderTimeout) == 0) return "Timeout is 0";
    if (csmiRead32(b, kCsmiHeaderReturnCode) != kCsmiStatusSuccess) return "ReturnCode is not 0 before the call";
    if (csmiRead32(b, kCsmiHeaderLength) != size - kCsmiHeaderSize) return "Length is not the buffer size - 28";
    uint32_t fixed = fixedSizeOf(controlCode);
    if (fixed != 0 && size != fixed) {
        return "buffer of " + std::to_string(size) + " bytes for control code " + std::to_string(controlCode) +
               ", which takes " + std::to_string(fixed);
    }
    if (controlCode == kCsmiGetRaidConfig && size < kCsmiRaidConfigFixedSize) {
        return "RAID configuration buffer of " + std::to_string(size) + " bytes";
    }
    if (controlCode == kCsmiStpPassthru) {
        if (size < kCsmiStpSize) return "STP pass-through buffer of " + std::to_string(size) + " bytes";
        uint32_t dataLength = csmiRead32(b, kCsmiStpDataLength);
        if (uint64_t(size) != uint64_t(kCsmiStpSize) + dataLength) {
            return "STP pass-through buffer of " + std::to_string(size) + " bytes with uDataLength " +
                   std::to_string(dataLength);
        }
    }
    return {};
}

DWORD SimCsmiController::deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                                         DWORD* returned) {
    if (returned != nullptr) *returned = 0;
    std::unique_lock<std::mutex> lock(lock_);
    if (code == kIoctlStorageQueryProperty && description_.adapterBusType) {
        DWORD bytes = 0;
        DWORD result = simAnswerAdapterQuery(*description_.adapterBusType, in, inLength, out, outLength, &bytes);
        if (returned != nullptr) *returned = bytes;
        return result;
    }
    if (code != kIoctlScsiMiniport) return ERROR_INVALID_FUNCTION;
    // The miniport request works in place: one buffer, the same size each way, at least a header.
    const char* shapeFault = nullptr;
    if (in == nullptr || out == nullptr) shapeFault = "no buffer";
    else if (in != out) shapeFault = "input and output are different buffers";
    else if (inLength != outLength) shapeFault = "input and output lengths differ";
    else if (inLength < kCsmiHeaderSize) shapeFault = "buffer shorter than the header";
    if (shapeFault != nullptr) {
        ++counters_.malformed;
        counters_.malformedReasons.push_back(shapeFault);
        return ERROR_INVALID_PARAMETER;
    }
    uint8_t* buffer = static_cast<uint8_t*>(out);
    uint32_t controlCode = csmiRead32(buffer, kCsmiHeaderControlCode);
    counters_.lastHeader.assign(buffer, buffer + kCsmiHeaderSize);
    counters_.lastSize = outLength;
    ++counters_.requests[controlCode];

    std::string fault = checkRequest(buffer, outLength, controlCode);
    if (!fault.empty()) {
        ++counters_.malformed;
        counters_.malformedReasons.push_back(std::move(fault));
        csmiWrite32(buffer, kCsmiHeaderReturnCode, kCsmiStatusInvalidParameter);
        if (returned != nullptr) *returned = outLength;
        return 0;
    }
    auto failure = description_.failures.find(controlCode);
    if (failure != description_.failures.end() && failure->second.windowsError != 0) {
        return failure->second.windowsError;
    }
    if (failure != description_.failures.end() && failure->second.csmiReturnCode != 0) {
        csmiWrite32(buffer, kCsmiHeaderReturnCode, failure->second.csmiReturnCode);
    } else {
        csmiWrite32(buffer, kCsmiHeaderReturnCode, answer(buffer, outLength, controlCode, lock));
    }
    if (returned != nullptr) *returned = outLength;
    return 0;
}

// The CSMI return code of a well-formed request that no failure was asked for.
DWORD SimCsmiController::answer(uint8_t* b, uint32_t size, uint32_t controlCode, std::unique_lock<std::mutex>& lock) {
    switch (controlCode) {
    case kCsmiGetDriverInfo: answerDriverInfo(b, description_.driverInfo); return kCsmiStatusSuccess;
    case kCsmiGetCntlrConfig: answerConfig(b, description_.config); return kCsmiStatusSuccess;
    case kCsmiGetCntlrStatus: answerStatus(b, description_.status); return kCsmiStatusSuccess;
    case kCsmiGetRaidInfo: answerRaidInfo(b, description_.raid); return kCsmiStatusSuccess;
    case kCsmiGetRaidConfig: return answerRaidConfig(b, size, description_.raid);
    case kCsmiGetPhyInfo: answerPhyInfo(b, description_); return kCsmiStatusSuccess;
    case kCsmiStpPassthru: answerStp(b, lock); return csmiRead32(b, kCsmiHeaderReturnCode);
    default: return kCsmiStatusBadControlCode;
    }
}

// Drivers find the disk by its phy, or failing that by the attached SAS address; the port identifier is ignored.
void SimCsmiController::answerStp(uint8_t* b, std::unique_lock<std::mutex>& lock) {
    SimStpCommand command;
    command.phyIdentifier = csmiRead8(b, kCsmiStpPhyIdentifier);
    command.portIdentifier = csmiRead8(b, kCsmiStpPortIdentifier);
    command.connectionRate = csmiRead8(b, kCsmiStpConnectionRate);
    std::memcpy(command.destinationSasAddress.data(), b + kCsmiStpDestinationSasAddress, kCsmiSasAddressSize);
    std::memcpy(command.commandFis.data(), b + kCsmiStpCommandFis, kCsmiFisSize);
    command.flags = csmiRead32(b, kCsmiStpFlags);
    uint32_t dataLength = csmiRead32(b, kCsmiStpDataLength);

    const SimCsmiPhy* target = nullptr;
    if (command.phyIdentifier < description_.phys.size()) {
        target = &description_.phys[command.phyIdentifier];
    } else if (command.destinationSasAddress != std::array<uint8_t, 8>{}) {
        for (const SimCsmiPhy& phy : description_.phys) {
            if (phy.sasAddress == command.destinationSasAddress) target = &phy;
        }
    }
    if (target == nullptr) {
        csmiWrite32(b, kCsmiHeaderReturnCode, kCsmiStatusPhyDoesNotExist);
        return;
    }
    if (target->deviceType == kCsmiDeviceNone || !target->ata) {
        csmiWrite32(b, kCsmiHeaderReturnCode, kCsmiStatusNoSataDevice);
        return;
    }
    SimStpResponder responder = target->ata;
    // The device may take its time or change the controller; the caller's buffer is its own meanwhile.
    lock.unlock();
    SimStpReply reply = responder(command, dataLength != 0 ? b + kCsmiStpData : nullptr, dataLength);
    lock.lock();
    if (reply.csmiReturnCode != kCsmiStatusSuccess) {
        csmiWrite32(b, kCsmiHeaderReturnCode, reply.csmiReturnCode);
        return;
    }
    csmiWrite8(b, kCsmiStpConnectionStatus, reply.connectionStatus);
    std::memcpy(b + kCsmiStpStatusFis, reply.statusFis.data(), kCsmiFisSize);
    std::memset(b + kCsmiStpScr, 0, kCsmiStpScrCount * sizeof(uint32_t));
    csmiWrite32(b, kCsmiStpDataBytes, std::min(reply.dataBytes, dataLength));
    csmiWrite32(b, kCsmiHeaderReturnCode, kCsmiStatusSuccess);
}

std::string simCsmiPortPath(int port) { return "\\\\.\\Scsi" + std::to_string(port) + ":"; }

std::shared_ptr<SimCsmiController> simAddCsmiController(SimMachine& machine, int port,
                                                        SimCsmiDescription description,
                                                        const char* driverName) {
    auto controller = std::make_shared<SimCsmiController>(std::move(description));
    simAddDevice(machine, simCsmiPortPath(port), controller);
    simAddPort(machine, port, driverName);
    return controller;
}
