// The CSMI controller model: a strict driver's checks of the header, then answers from the description.
#include "csmi/csmi_controller.h"

#include <algorithm>
#include <cstring>

#include "csmi/csmi_offsets.h"
#include "device/device_codes.h"
#include "scsi/scsi_port_model.h"

namespace {

// The sz texts of the driver information and the controller configuration are C strings: the driver writes the
// characters into its zeroed buffer, so the rest of the field is NUL (a text as long as the field has none).
void writeCText(uint8_t* buffer, uint32_t offset, uint32_t width, const std::string& text) {
    std::memcpy(buffer + offset, text.data(), std::min<size_t>(width, text.size()));
}

// The b texts of a RAID drive entry are the disk's IDENTIFY strings, which ATA pads with blanks: the driver copies
// them blank-padded to the whole field, with no terminator.
void writeBlankPaddedText(uint8_t* buffer, uint32_t offset, uint32_t width, const std::string& text) {
    std::memset(buffer + offset, ' ', width);
    std::memcpy(buffer + offset, text.data(), std::min<size_t>(width, text.size()));
}

// The size a request of this code must have, or 0 where the size depends on the request itself.
uint32_t fixedSizeOf(uint32_t controlCode) {
    switch (controlCode) {
        case kSimCsmiGetDriverInfo: return kSimCsmiDriverInfoSize;
        case kSimCsmiGetCntlrConfig: return kSimCsmiConfigSize;
        case kSimCsmiGetCntlrStatus: return kSimCsmiStatusBufferSize;
        case kSimCsmiGetRaidInfo: return kSimCsmiRaidInfoSize;
        case kSimCsmiGetPhyInfo: return kSimCsmiPhyInfoSize;
        default: return 0;
    }
}

void clearBody(uint8_t* buffer, uint32_t size) {
    std::memset(buffer + kSimCsmiHeaderSize, 0, size - kSimCsmiHeaderSize);
}

void answerDriverInfo(uint8_t* b, const SimCsmiDriverInfo& info) {
    clearBody(b, kSimCsmiDriverInfoSize);
    writeCText(b, kSimCsmiDriverInfoName, kSimCsmiDriverTextSize, info.name);
    writeCText(b, kSimCsmiDriverInfoDescription, kSimCsmiDriverTextSize, info.description);
    writeLe16(b, kSimCsmiDriverInfoMajorRevision, info.revision[0]);
    writeLe16(b, kSimCsmiDriverInfoMinorRevision, info.revision[1]);
    writeLe16(b, kSimCsmiDriverInfoBuildRevision, info.revision[2]);
    writeLe16(b, kSimCsmiDriverInfoReleaseRevision, info.revision[3]);
    writeLe16(b, kSimCsmiDriverInfoCsmiMajorRevision, info.csmiRevision[0]);
    writeLe16(b, kSimCsmiDriverInfoCsmiMinorRevision, info.csmiRevision[1]);
}

void answerConfig(uint8_t* b, const SimCsmiConfig& c) {
    clearBody(b, kSimCsmiConfigSize);
    writeLe32(b, kSimCsmiConfigBaseIoAddress, c.baseIoAddress);
    writeLe32(b, kSimCsmiConfigBaseMemoryLow, uint32_t(c.baseMemoryAddress));
    writeLe32(b, kSimCsmiConfigBaseMemoryHigh, uint32_t(c.baseMemoryAddress >> 32));
    writeLe32(b, kSimCsmiConfigBoardId, c.boardId);
    writeLe16(b, kSimCsmiConfigSlotNumber, c.slotNumber);
    simCsmiWrite8(b, kSimCsmiConfigControllerClass, c.controllerClass);
    simCsmiWrite8(b, kSimCsmiConfigIoBusType, c.ioBusType);
    simCsmiWrite8(b, kSimCsmiConfigPciBus, c.pciBus);
    simCsmiWrite8(b, kSimCsmiConfigPciDevice, c.pciDevice);
    simCsmiWrite8(b, kSimCsmiConfigPciFunction, c.pciFunction);
    writeCText(b, kSimCsmiConfigSerialNumber, kSimCsmiConfigSerialNumberSize, c.serialNumber);
    const uint32_t revisions[] = {kSimCsmiConfigMajorRevision, kSimCsmiConfigMinorRevision, kSimCsmiConfigBuildRevision,
                                  kSimCsmiConfigReleaseRevision};
    const uint32_t biosRevisions[] = {kSimCsmiConfigBiosMajorRevision, kSimCsmiConfigBiosMinorRevision,
                                      kSimCsmiConfigBiosBuildRevision, kSimCsmiConfigBiosReleaseRevision};
    for (int i = 0; i < 4; ++i) {
        writeLe16(b, revisions[i], c.revision[i]);
        writeLe16(b, biosRevisions[i], c.biosRevision[i]);
    }
    writeLe32(b, kSimCsmiConfigControllerFlags, c.controllerFlags);
}

void answerStatus(uint8_t* b, const SimCsmiStatus& s) {
    clearBody(b, kSimCsmiStatusBufferSize);
    writeLe32(b, kSimCsmiStatusStatus, s.status);
    writeLe32(b, kSimCsmiStatusOfflineReason, s.offlineReason);
}

void answerRaidInfo(uint8_t* b, const SimCsmiRaid& r) {
    clearBody(b, kSimCsmiRaidInfoSize);
    writeLe32(b, kSimCsmiRaidInfoNumRaidSets, r.reportedSetCount ? *r.reportedSetCount : uint32_t(r.sets.size()));
    writeLe32(b, kSimCsmiRaidInfoMaxDrivesPerSet, r.maxDrivesPerSet);
    writeLe32(b, kSimCsmiRaidInfoMaxRaidSets, r.maxRaidSets);
    simCsmiWrite8(b, kSimCsmiRaidInfoMaxRaidTypes, r.maxRaidTypes);
}

// The set index is the caller's input; a set with more drives than the buffer holds answers "too big" and no
// entries, as drivers do.
uint32_t answerRaidConfig(uint8_t* b, uint32_t size, SimCsmiRaid& r) {
    uint32_t index = readLe32(b, kSimCsmiRaidConfigRaidSetIndex);
    const SimCsmiRaidSet* found = simFindCsmiRaidSet(r, index);
    if (found == nullptr) return kSimCsmiStatusRaidSetOutOfRange;
    const SimCsmiRaidSet& set = *found;
    uint32_t room = (size - kSimCsmiRaidConfigFixedSize) / kSimCsmiRaidDriveSize;
    std::optional<uint8_t> code = set.driveCountCode;
    if (!code && (set.drives.size() > room || set.drives.size() >= kSimCsmiDriveCountTooBig))
        code = kSimCsmiDriveCountTooBig;
    // With a code instead of a count the driver writes the fixed part only: the entry area keeps what the
    // caller's buffer held, the entries of the set answered before when the buffer is reused.
    clearBody(b, code ? kSimCsmiRaidConfigFixedSize : size);
    writeLe32(b, kSimCsmiRaidConfigRaidSetIndex, index);
    writeLe32(b, kSimCsmiRaidConfigCapacityMb, set.capacityMb);
    writeLe32(b, kSimCsmiRaidConfigStripeSizeKb, set.stripeSizeKb);
    simCsmiWrite8(b, kSimCsmiRaidConfigRaidType, set.raidType);
    simCsmiWrite8(b, kSimCsmiRaidConfigStatus, set.status);
    simCsmiWrite8(b, kSimCsmiRaidConfigInformation, set.information);
    if (code) {
        simCsmiWrite8(b, kSimCsmiRaidConfigDriveCount, *code);
        return kSimCsmiStatusSuccess;
    }
    simCsmiWrite8(b, kSimCsmiRaidConfigDriveCount, uint8_t(set.drives.size()));
    for (size_t k = 0; k < set.drives.size(); ++k) {
        const SimCsmiRaidDrive& d = set.drives[k];
        uint32_t entry = kSimCsmiRaidConfigDrives + uint32_t(k) * kSimCsmiRaidDriveSize;
        writeBlankPaddedText(b, entry + kSimCsmiRaidDriveModel, kSimCsmiRaidDriveModelSize, d.model);
        writeBlankPaddedText(b, entry + kSimCsmiRaidDriveFirmware, kSimCsmiRaidDriveFirmwareSize, d.firmware);
        writeBlankPaddedText(b, entry + kSimCsmiRaidDriveSerialNumber, kSimCsmiRaidDriveSerialNumberSize,
                             d.serialNumber);
        std::array<uint8_t, 8> address = d.sasAddress.value_or(simCsmiRaidDriveSasAddress(index, k));
        std::memcpy(b + entry + kSimCsmiRaidDriveSasAddress, address.data(), kSimCsmiSasAddressSize);
        simCsmiWrite8(b, entry + kSimCsmiRaidDriveStatus, d.status);
        simCsmiWrite8(b, entry + kSimCsmiRaidDriveUsage, d.usage);
    }
    return kSimCsmiStatusSuccess;
}

void answerPhyInfo(uint8_t* b, const SimCsmiDescription& d) {
    clearBody(b, kSimCsmiPhyInfoSize);
    size_t listed = std::min<size_t>(d.phys.size(), 255);
    simCsmiWrite8(b, kSimCsmiPhyInfoNumberOfPhys, d.reportedPhyCount ? *d.reportedPhyCount : uint8_t(listed));
    size_t entries = std::min<size_t>(listed, kSimCsmiPhyInfoMaxEntries);
    for (size_t i = 0; i < entries; ++i) {
        const SimCsmiPhy& phy = d.phys[i];
        uint32_t entry = kSimCsmiPhyInfoPhys + uint32_t(i) * kSimCsmiPhyEntrySize;
        simCsmiWrite8(b, entry + kSimCsmiPhyIdentify + kSimCsmiIdentityPhyIdentifier, uint8_t(i));
        simCsmiWrite8(b, entry + kSimCsmiPhyPortIdentifier, phy.portIdentifier);
        simCsmiWrite8(b, entry + kSimCsmiPhyNegotiatedLinkRate, phy.negotiatedLinkRate);
        simCsmiWrite8(b, entry + kSimCsmiPhyChangeCount, phy.changeCount);
        uint32_t attached = entry + kSimCsmiPhyAttached;
        simCsmiWrite8(b, attached + kSimCsmiIdentityDeviceType, phy.deviceType);
        simCsmiWrite8(b, attached + kSimCsmiIdentityInitiatorProtocol, phy.initiatorProtocols);
        simCsmiWrite8(b, attached + kSimCsmiIdentityTargetProtocol, phy.targetProtocols);
        std::memcpy(b + attached + kSimCsmiIdentitySasAddress, phy.sasAddress.data(), kSimCsmiSasAddressSize);
        simCsmiWrite8(b, attached + kSimCsmiIdentityPhyIdentifier, phy.phyIdentifier);
    }
}

}  // namespace

SimCsmiRaidSet* simFindCsmiRaidSet(SimCsmiRaid& raid, uint32_t index) {
    for (SimCsmiRaidSet& set : raid.sets)
        if (set.index == index) return &set;
    return nullptr;
}

std::array<uint8_t, 8> simCsmiRaidDriveSasAddress(uint32_t setIndex, size_t position) {
    return {0x50, 0x00, 0x00, 0x00, 0x00, 0x00, uint8_t(setIndex), uint8_t(position)};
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
    if (readLe32(b, kSimCsmiHeaderHeaderLength) != kSimCsmiHeaderSize) return "HeaderLength is not 28";
    const char* signature = simCsmiSignatureFor(controlCode);
    if (signature == nullptr) return "control code " + std::to_string(controlCode) + " belongs to no signature";
    if (std::memcmp(b + kSimCsmiHeaderSignature, signature, kSimCsmiSignatureSize) != 0) {
        return "signature does not match control code " + std::to_string(controlCode);
    }
    if (readLe32(b, kSimCsmiHeaderTimeout) == 0) return "Timeout is 0";
    if (readLe32(b, kSimCsmiHeaderReturnCode) != kSimCsmiStatusSuccess) return "ReturnCode is not 0 before the call";
    if (readLe32(b, kSimCsmiHeaderLength) != size - kSimCsmiHeaderSize) return "Length is not the buffer size - 28";
    uint32_t fixed = fixedSizeOf(controlCode);
    if (fixed != 0 && size != fixed) {
        return "buffer of " + std::to_string(size) + " bytes for control code " + std::to_string(controlCode) +
               ", which takes " + std::to_string(fixed);
    }
    if (controlCode == kSimCsmiGetRaidConfig && size < kSimCsmiRaidConfigFixedSize) {
        return "RAID configuration buffer of " + std::to_string(size) + " bytes";
    }
    if (controlCode == kSimCsmiStpPassthru) {
        if (size < kSimCsmiStpSize) return "STP pass-through buffer of " + std::to_string(size) + " bytes";
        uint32_t dataLength = readLe32(b, kSimCsmiStpDataLength);
        if (uint64_t(size) != uint64_t(kSimCsmiStpSize) + dataLength) {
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
    if (code != kSimIoctlScsiMiniport) return ERROR_INVALID_FUNCTION;
    // The miniport request works in place: one buffer, the same size each way, at least a header.
    const char* shapeFault = nullptr;
    if (in == nullptr || out == nullptr)
        shapeFault = "no buffer";
    else if (in != out)
        shapeFault = "input and output are different buffers";
    else if (inLength != outLength)
        shapeFault = "input and output lengths differ";
    else if (inLength < kSimCsmiHeaderSize)
        shapeFault = "buffer shorter than the header";
    if (shapeFault != nullptr) {
        ++counters_.malformed;
        counters_.malformedReasons.push_back(shapeFault);
        return ERROR_INVALID_PARAMETER;
    }
    uint8_t* buffer = static_cast<uint8_t*>(out);
    uint32_t controlCode = readLe32(buffer, kSimCsmiHeaderControlCode);
    counters_.lastHeader.assign(buffer, buffer + kSimCsmiHeaderSize);
    counters_.lastRequestBytes[controlCode].assign(buffer, buffer + outLength);
    counters_.lastSize = outLength;
    ++counters_.requests[controlCode];

    std::string fault = checkRequest(buffer, outLength, controlCode);
    if (!fault.empty()) {
        ++counters_.malformed;
        counters_.malformedReasons.push_back(std::move(fault));
        writeLe32(buffer, kSimCsmiHeaderReturnCode, kSimCsmiStatusInvalidParameter);
        if (returned != nullptr) *returned = outLength;
        return 0;
    }
    auto failure = description_.failures.find(controlCode);
    if (failure != description_.failures.end() && failure->second.windowsError != 0) {
        return failure->second.windowsError;
    }
    if (failure != description_.failures.end() && failure->second.csmiReturnCode != 0) {
        writeLe32(buffer, kSimCsmiHeaderReturnCode, failure->second.csmiReturnCode);
    } else {
        writeLe32(buffer, kSimCsmiHeaderReturnCode, answer(buffer, outLength, controlCode, lock));
    }
    if (returned != nullptr) *returned = outLength;
    return 0;
}

// The CSMI return code of a well-formed request that no failure was asked for.
DWORD SimCsmiController::answer(uint8_t* b, uint32_t size, uint32_t controlCode, std::unique_lock<std::mutex>& lock) {
    switch (controlCode) {
        case kSimCsmiGetDriverInfo: answerDriverInfo(b, description_.driverInfo); return kSimCsmiStatusSuccess;
        case kSimCsmiGetCntlrConfig: answerConfig(b, description_.config); return kSimCsmiStatusSuccess;
        case kSimCsmiGetCntlrStatus: answerStatus(b, description_.status); return kSimCsmiStatusSuccess;
        case kSimCsmiGetRaidInfo: answerRaidInfo(b, description_.raid); return kSimCsmiStatusSuccess;
        case kSimCsmiGetRaidConfig: return answerRaidConfig(b, size, description_.raid);
        case kSimCsmiGetPhyInfo: answerPhyInfo(b, description_); return kSimCsmiStatusSuccess;
        case kSimCsmiStpPassthru: answerStp(b, lock); return readLe32(b, kSimCsmiHeaderReturnCode);
        default: return kSimCsmiStatusBadControlCode;
    }
}

// Drivers find the disk by its phy, or failing that by the attached SAS address; the port identifier is ignored.
void SimCsmiController::answerStp(uint8_t* b, std::unique_lock<std::mutex>& lock) {
    SimStpCommand command;
    command.phyIdentifier = simCsmiRead8(b, kSimCsmiStpPhyIdentifier);
    command.portIdentifier = simCsmiRead8(b, kSimCsmiStpPortIdentifier);
    command.connectionRate = simCsmiRead8(b, kSimCsmiStpConnectionRate);
    std::memcpy(command.destinationSasAddress.data(), b + kSimCsmiStpDestinationSasAddress, kSimCsmiSasAddressSize);
    std::memcpy(command.commandFis.data(), b + kSimCsmiStpCommandFis, kSimCsmiFisSize);
    command.flags = readLe32(b, kSimCsmiStpFlags);
    uint32_t dataLength = readLe32(b, kSimCsmiStpDataLength);

    const SimCsmiPhy* target = nullptr;
    if (command.phyIdentifier < description_.phys.size()) {
        target = &description_.phys[command.phyIdentifier];
    } else if (command.destinationSasAddress != std::array<uint8_t, 8>{}) {
        for (const SimCsmiPhy& phy : description_.phys) {
            if (phy.sasAddress == command.destinationSasAddress) target = &phy;
        }
    }
    if (target == nullptr) {
        writeLe32(b, kSimCsmiHeaderReturnCode, kSimCsmiStatusPhyDoesNotExist);
        return;
    }
    if (target->deviceType == kSimCsmiDeviceNone || !target->ata) {
        writeLe32(b, kSimCsmiHeaderReturnCode, kSimCsmiStatusNoSataDevice);
        return;
    }
    SimStpResponder responder = target->ata;
    // The device may take its time or change the controller; the caller's buffer is its own meanwhile.
    lock.unlock();
    SimStpReply reply = responder(command, dataLength != 0 ? b + kSimCsmiStpData : nullptr, dataLength);
    lock.lock();
    if (reply.csmiReturnCode != kSimCsmiStatusSuccess) {
        writeLe32(b, kSimCsmiHeaderReturnCode, reply.csmiReturnCode);
        return;
    }
    simCsmiWrite8(b, kSimCsmiStpConnectionStatus, reply.connectionStatus);
    std::memcpy(b + kSimCsmiStpStatusFis, reply.statusFis.data(), kSimCsmiFisSize);
    std::memset(b + kSimCsmiStpScr, 0, kSimCsmiStpScrCount * sizeof(uint32_t));
    writeLe32(b, kSimCsmiStpDataBytes, std::min(reply.dataBytes, dataLength));
    writeLe32(b, kSimCsmiHeaderReturnCode, kSimCsmiStatusSuccess);
}

std::string simCsmiPortPath(int port) { return "\\\\.\\Scsi" + std::to_string(port) + ":"; }

std::shared_ptr<SimCsmiController> simAddCsmiController(SimMachine& machine, int port, SimCsmiDescription description,
                                                        const char* driverName) {
    auto controller = std::make_shared<SimCsmiController>(std::move(description));
    simAddDevice(machine, simCsmiPortPath(port), controller);
    simAddPort(machine, port, driverName);
    return controller;
}
