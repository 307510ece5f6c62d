// The ATA disk model: IDENTIFY DEVICE, SMART RETURN STATUS and READ LOG EXT.
#include "ata/ata_disk_model.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "ata/ata_commands.h"
#include "ata/ata_identify_words.h"
#include "machine/fault_record.h"

namespace {

void setWord(std::array<uint8_t, 512>& data, unsigned word, uint16_t value) {
    data[2 * word] = uint8_t(value);
    data[2 * word + 1] = uint8_t(value >> 8);
}

// Text fields hold the first character of each pair in the high byte, padded with blanks.
void setText(std::array<uint8_t, 512>& data, unsigned firstWord, unsigned length, const std::string& text) {
    for (unsigned i = 0; i < length; ++i) {
        char c = i < text.size() ? text[i] : ' ';
        data[2 * firstWord + (i ^ 1)] = uint8_t(c);
    }
}

std::string unnamedDiskName() {
    static std::atomic<unsigned> count{0};
    return "unnamed disk " + std::to_string(++count);
}

constexpr char kVerdictFaultPrefix[] = "smartVerdict ";

// The fault a failing verdict is: the status request fails, on a physical drive with the Windows error and on a
// CSMI phy with the driver's return code.
SimFault verdictFault(const std::string& disk, const SimSmart& smart) {
    SimFault fault;
    fault.name = kVerdictFaultPrefix + disk;
    fault.disk = disk;
    fault.command = kSimAtaCmdSmart;
    fault.windowsError = smart.windowsError;
    fault.driverReturnCode = smart.csmiReturnCode;
    return fault;
}

// What a fault of the disk makes it answer; false when it only delayed.
bool faultAnswer(const SimFault& f, uint8_t* data, uint32_t dataLength, SimAtaOutcome& outcome) {
    if (f.windowsError != 0) {
        outcome.requestFailed = true;
        outcome.windowsError = f.windowsError;
        outcome.csmiReturnCode = f.driverReturnCode.value_or(kSimFaultDiskReturnCode);
        return true;
    }
    if (f.ataAnswer == SimFaultAtaAnswer::aborted) {
        outcome.status = 0x50 | kSimAtaStatusError;
        outcome.error = kSimAtaErrorAbort;
        return true;
    }
    if (f.ataAnswer == SimFaultAtaAnswer::emptyTransfer) return true;
    if (f.reply) {
        uint32_t size = data == nullptr ? 0 : uint32_t(std::min<size_t>(f.reply->size(), dataLength));
        if (size != 0) std::memcpy(data, f.reply->data(), size);
        outcome.dataBytes = size;
        return true;
    }
    return false;
}

// Bits 0..highest, the way words 63 and 88 list the modes a device supports.
uint16_t modesUpTo(int highest) { return highest < 0 ? 0 : uint16_t((1u << (highest + 1)) - 1); }

}  // namespace

std::array<uint8_t, 512> simBuildIdentify(const SimAtaIdentity& id) {
    std::array<uint8_t, 512> data{};
    setWord(data, kSimIdGeneralConfig, 0x0040);  // fixed device
    uint32_t cylinders = std::min<uint32_t>(16383, id.sectors28 / (16 * 63));
    setWord(data, kSimIdCylinders, uint16_t(cylinders));
    setWord(data, kSimIdHeads, 16);
    setWord(data, kSimIdSectorsPerTrack, 63);
    setText(data, kSimIdSerial, kSimIdSerialLength, id.serial);
    setText(data, kSimIdFirmware, kSimIdFirmwareLength, id.firmware);
    setText(data, kSimIdModel, kSimIdModelLength, id.model);
    setWord(data, kSimIdMaxSectorsPerDrq, 0x8010);
    bool dma = id.mwdmaSupported >= 0 || id.udmaSupported >= 0;
    setWord(data, kSimIdCapabilities, uint16_t(kSimIdCapabilityLba | (dma ? kSimIdCapabilityDma : 0)));
    setWord(data, kSimIdCapabilities2, kSimIdWordValid);
    setWord(data, kSimIdValidity, uint16_t(kSimIdValidWords64To70 | (id.udmaSupported >= 0 ? kSimIdValidWord88 : 0)));
    setWord(data, kSimIdSectors28, uint16_t(id.sectors28));
    setWord(data, kSimIdSectors28 + 1, uint16_t(id.sectors28 >> 16));
    setWord(data, kSimIdMultiwordDma,
            uint16_t(modesUpTo(id.mwdmaSupported) |
                     (id.mwdmaSelected >= 0 ? 1u << (kSimIdModesSelectedShift + id.mwdmaSelected) : 0)));
    uint16_t pio = id.pioMode >= 4 ? (kSimIdPioMode3 | kSimIdPioMode4) : id.pioMode == 3 ? kSimIdPioMode3 : 0;
    setWord(data, kSimIdPio, pio);
    for (unsigned word = kSimIdCycleTimesFirst; word <= kSimIdCycleTimesLast; ++word) setWord(data, word, 120);
    if (id.serialTransport) setWord(data, kSimIdSataCapabilities, id.sataSpeeds);
    setWord(data, kSimIdMajorVersion, 0x01F0);  // ATA/ATAPI-4 to -8
    setWord(data, kSimIdCommandSetSupported1, kSimIdSmart);
    bool lba48 = id.sectors48.has_value();
    setWord(data, kSimIdCommandSetSupported2, uint16_t(kSimIdWordValid | (lba48 ? kSimId48BitAddress : 0)));
    setWord(data, kSimIdCommandSetSupportedExt, kSimIdWordValid);
    setWord(data, kSimIdCommandSetEnabled1, kSimIdSmart);
    setWord(data, kSimIdCommandSetEnabled2, uint16_t(lba48 ? kSimId48BitAddress : 0));
    setWord(data, kSimIdCommandSetDefault, kSimIdWordValid);
    setWord(data, kSimIdUltraDma,
            uint16_t(modesUpTo(id.udmaSupported) |
                     (id.udmaSelected >= 0 ? 1u << (kSimIdModesSelectedShift + id.udmaSelected) : 0)));
    if (!id.serialTransport)
        setWord(data, kSimIdHardwareReset, uint16_t(0x4001 | (id.cable80 ? kSimIdCable80Conductor : 0)));
    if (lba48) {
        for (unsigned i = 0; i < 4; ++i) setWord(data, kSimIdSectors48 + i, uint16_t(*id.sectors48 >> (16 * i)));
    }
    setWord(data, kSimIdRotationRate, id.rotationRate);
    if (id.serialTransport) setWord(data, kSimIdTransportMajor, 0x101F);
    uint8_t sum = 0;
    for (unsigned i = 0; i < kSimIdChecksummedBytes; ++i) sum = uint8_t(sum + data[i]);
    data[kSimIdSignatureByte] = kSimIdIntegritySignature;
    sum = uint8_t(sum + kSimIdIntegritySignature);
    data[kSimIdChecksumByte] = uint8_t(0x100 - sum);
    return data;
}

std::vector<uint8_t> simBuildLogDirectory(const std::map<uint8_t, std::vector<uint8_t>>& logs) {
    std::vector<uint8_t> page(kSimLogPageBytes, 0);
    page[0] = 1;  // version
    for (const auto& [address, bytes] : logs) {
        if (address == 0) continue;
        size_t pages = bytes.size() / kSimLogPageBytes;
        page[2 * address] = uint8_t(pages);
        page[2 * address + 1] = uint8_t(pages >> 8);
    }
    return page;
}

SimAtaDisk::SimAtaDisk(SimAtaDiskDescription description)
    : description_(std::move(description)), ownName_(unnamedDiskName()) {}

void SimAtaDisk::change(const std::function<void(SimAtaDiskDescription&)>& edit) {
    std::lock_guard<std::mutex> guard(lock_);
    edit(description_);
}

SimAtaDiskDescription SimAtaDisk::description() const {
    std::lock_guard<std::mutex> guard(lock_);
    return description_;
}

std::array<uint8_t, 512> SimAtaDisk::identifyData() const {
    std::lock_guard<std::mutex> guard(lock_);
    return description_.rawIdentify ? *description_.rawIdentify : simBuildIdentify(description_.identity);
}

std::map<uint8_t, unsigned> SimAtaDisk::commandCounts() const {
    std::lock_guard<std::mutex> guard(lock_);
    return commands_;
}

std::map<uint8_t, unsigned> SimAtaDisk::logReads() const {
    std::lock_guard<std::mutex> guard(lock_);
    return logReads_;
}

SimAtaOutcome SimAtaDisk::execute(const SimAtaRegisters& in, uint8_t* data, uint32_t dataLength) {
    std::lock_guard<std::mutex> guard(lock_);
    ++commands_[in.command];
    if (in.command == kSimAtaCmdReadLogExt) ++logReads_[in.lbaLow];
    SimAtaOutcome outcome;
    outcome.out.device = in.device;
    if (SimMachine* machine = simAnsweringMachine()) {
        SimFaultRequest request;
        request.disk = description_.name.empty() ? ownName_ : description_.name;
        request.command = in.command;
        if (in.command == kSimAtaCmdReadLogExt) request.logAddress = in.lbaLow;
        // The verdict is the disk's own state: its fault is armed while it says failing, whatever a heal did.
        if (in.command == kSimAtaCmdSmart)
            simKeepFault(*machine, verdictFault(request.disk, description_.smart),
                         description_.smart.verdict == SimSmartVerdict::failing);
        SimFault acting;
        if (simApplyDiskFault(*machine, request, &acting) && faultAnswer(acting, data, dataLength, outcome))
            return outcome;
    }
    auto abort = [&outcome]() {
        outcome.status = 0x51;
        outcome.error = kSimAtaErrorAbort;
        return outcome;
    };
    switch (in.command) {
        case kSimAtaCmdIdentifyDevice: {
            if (data == nullptr || dataLength < 512) return abort();
            std::array<uint8_t, 512> identify =
                description_.rawIdentify ? *description_.rawIdentify : simBuildIdentify(description_.identity);
            std::memcpy(data, identify.data(), identify.size());
            outcome.dataBytes = 512;
            return outcome;
        }
        case kSimAtaCmdSmart: {
            if (in.features != kSimSmartReturnStatus || in.lbaMid != kSimSmartSignatureMid ||
                in.lbaHigh != kSimSmartSignatureHigh)
                return abort();
            const SimSmart& smart = description_.smart;
            bool exceeded = smart.verdict == SimSmartVerdict::exceeded;
            outcome.out.features = 0;
            outcome.out.lbaMid = exceeded ? kSimSmartExceededMid : kSimSmartSignatureMid;
            outcome.out.lbaHigh = exceeded ? kSimSmartExceededHigh : kSimSmartSignatureHigh;
            return outcome;
        }
        case kSimAtaCmdReadLogExt: {
            if (description_.readLogHook && description_.readLogHook(in, description_, outcome)) return outcome;
            if (description_.logs.empty()) return abort();
            std::vector<uint8_t> directory;
            const std::vector<uint8_t>* log = nullptr;
            auto found = description_.logs.find(in.lbaLow);
            if (found != description_.logs.end()) {
                log = &found->second;
            } else if (in.lbaLow == kSimLogDirectoryAddress) {
                directory = simBuildLogDirectory(description_.logs);
                log = &directory;
            }
            uint32_t count = uint32_t(in.sectorCount) | uint32_t(in.hobSectorCount) << 8;
            uint32_t page = uint32_t(in.lbaMid) | uint32_t(in.hobLbaMid) << 8;
            if (count == 0) count = 65536;
            uint64_t begin = uint64_t(page) * kSimLogPageBytes, length = uint64_t(count) * kSimLogPageBytes;
            if (log == nullptr || begin + length > log->size() || data == nullptr || dataLength < length)
                return abort();
            std::memcpy(data, log->data() + begin, size_t(length));
            outcome.dataBytes = uint32_t(length);
            return outcome;
        }
        default: return abort();
    }
}
