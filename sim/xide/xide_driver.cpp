#include "xide/xide_driver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "device/device_codes.h"
#include "platform/byte_order.h"
#include "ata/ata_commands.h"
#include "ata/ata_identify_words.h"
#include "drive/physical_drive_model.h"
#include "scsi/scsi_port_model.h"
#include "xide/xide_reply_offsets.h"

namespace {

constexpr DWORD kXideErrorIoDevice = 1117;  // ERROR_IO_DEVICE: no member disk answers at that deviceIndex

}  // namespace

DWORD simXideFunctionBytes(DWORD function) {
    switch (function) {
        case kSimXideIdentify: return kSimXideIdentifyBytes;
        case kSimXideSmart: return kSimXideSmartBytes;
        case kSimXideInfo: return kSimXideInfoBytes;
        case kSimXideSpares: return kSimXideSparesBytes;
        case kSimXideDrive: return kSimXideDriveBytes;
        default: return 0;
    }
}

namespace {

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

// An IDENTIFY text as the device spells it: two characters per word, the first in the high byte.
std::string identifyText(const std::array<uint8_t, 512>& data, DWORD word, DWORD length) {
    std::string text;
    for (DWORD i = 0; i < length; ++i) {
        char c = char(data[2 * word + (i ^ 1)]);
        text += c == 0 ? ' ' : c;
    }
    return trimmed(text);
}

void putPadded(uint8_t* at, DWORD width, const std::string& text) {
    std::memset(at, ' ', width);
    std::memcpy(at, text.data(), std::min<size_t>(width, text.size()));
}

void putEntry(uint8_t* entry, const SimXideEntry& e, const SimXideDescription& d, bool withState) {
    putPadded(entry + kSimXideEntryModelAt, kSimXideEntryModelBytes, simXideEntryModel(e, d));
    putPadded(entry + kSimXideEntrySerialAt, kSimXideEntrySerialBytes, simXideEntrySerial(e, d));
    if (withState) writeLe32(entry, kSimXideEntryStateAt, e.state);
}

}  // namespace

std::string simXideEntryModel(const SimXideEntry& entry, const SimXideDescription& description) {
    if (entry.model) return *entry.model;
    if (entry.device >= kSimXideDevices || !description.members[entry.device]) return "";
    return identifyText(description.members[entry.device]->identifyData(), kSimIdModel, kSimIdModelLength);
}

std::string simXideEntrySerial(const SimXideEntry& entry, const SimXideDescription& description) {
    if (entry.serial) return *entry.serial;
    if (entry.device >= kSimXideDevices || !description.members[entry.device]) return "";
    return identifyText(description.members[entry.device]->identifyData(), kSimIdSerial, kSimIdSerialLength);
}

SimXideDriver::SimXideDriver(SimXideDescription description) : description_(std::move(description)) {}

void SimXideDriver::change(const std::function<void(SimXideDescription&)>& edit) {
    std::lock_guard<std::mutex> guard(lock_);
    edit(description_);
}

SimXideDescription SimXideDriver::description() const {
    std::lock_guard<std::mutex> guard(lock_);
    return description_;
}

SimXideCounters SimXideDriver::counters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counters_;
}

void SimXideDriver::resetCounters() {
    std::lock_guard<std::mutex> guard(lock_);
    counters_ = {};
}

DWORD SimXideDriver::malformed(DWORD error, const std::string& reason) {
    std::lock_guard<std::mutex> guard(lock_);
    counters_.malformed++;
    counters_.malformedReasons.push_back(reason);
    return error;
}

// Checks in the order a driver meets them: the structure (87 when it is not one), then whether it is the vendor
// request at all and names a known function with that function's buffer size (1 when not).
DWORD SimXideDriver::request(const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) {
    *returned = 0;
    if (in == nullptr || out == nullptr || inLength < sizeof(SimXidePassThrough))
        return malformed(ERROR_INVALID_PARAMETER, "the input holds no SCSI_PASS_THROUGH_DIRECT");
    SimXidePassThrough sptd;
    std::memcpy(&sptd, in, sizeof sptd);
    if (sptd.length != kSimXidePassThroughLength)
        return malformed(ERROR_INVALID_PARAMETER, "Length " + std::to_string(sptd.length) + ", not 56");
    if (inLength != outLength)
        return malformed(ERROR_INVALID_PARAMETER, "input length " + std::to_string(inLength) + " and output length " +
                                                      std::to_string(outLength) + " differ");
    if (sptd.dataIn != kSimXideDataIn)
        return malformed(ERROR_INVALID_FUNCTION, "DataIn " + std::to_string(sptd.dataIn) + ", not 0x18");
    if (sptd.cdb[0] != kSimXideCdbOperation) return malformed(ERROR_INVALID_FUNCTION, "CDB byte 0 is not 0xFF");
    auto* buffer = static_cast<uint8_t*>(sptd.dataBuffer);
    if (buffer == nullptr || sptd.dataTransferLength < kSimXideHeaderBytes)
        return malformed(ERROR_INVALID_FUNCTION, "no data buffer with the XIDE header");
    if (std::memcmp(buffer + kSimXideSignatureAt, kSimXideSignature, kSimXideSignatureBytes) != 0)
        return malformed(ERROR_INVALID_FUNCTION, "no \"$XIDE$\" at offset 4");
    DWORD function = readLe32(buffer, kSimXideFunctionAt);
    DWORD size = simXideFunctionBytes(function);
    if (size == 0) return malformed(ERROR_INVALID_FUNCTION, "unknown function " + std::to_string(function));
    if (sptd.dataTransferLength != size)
        return malformed(ERROR_INVALID_FUNCTION, "function " + std::to_string(function) + " with DataTransferLength " +
                                                     std::to_string(sptd.dataTransferLength) + ", not " +
                                                     std::to_string(size));
    // The function's own request fields, which a driver that trusts them would misread.
    if (function == kSimXideIdentify) {
        uint8_t device = buffer[kSimXideIdentifyDeviceAt];
        uint8_t head = (device & 1) ? kSimDeviceHeadDevice1 : kSimDeviceHeadDevice0;
        if (buffer[kSimXideIdentifyCommandAt] != kSimAtaCmdIdentifyDevice || buffer[kSimXideIdentifyHeadAt] != head ||
            readLe32(buffer, kSimXideIdentifyLengthAt) != kSimXideIdentifyDataBytes)
            return malformed(ERROR_INVALID_FUNCTION, "function 23 without IDENTIFY DEVICE for its device");
    } else if (function == kSimXideSmart && buffer[kSimXideSmartVerdictAt] != kSimSmartReturnStatus) {
        return malformed(ERROR_INVALID_FUNCTION, "function 21 without the SMART RETURN STATUS feature 0xDA");
    }

    SimXideDescription d;
    {
        std::lock_guard<std::mutex> guard(lock_);
        counters_.functions[function]++;
        const auto* raw = static_cast<const uint8_t*>(in);
        counters_.lastPassThrough[function].assign(raw, raw + sizeof sptd);
        counters_.lastBuffer[function].assign(buffer, buffer + size);
        d = description_;
    }
    auto fault = d.faults.find(function);
    if (fault != d.faults.end()) {
        if (fault->second.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(fault->second.delayMs));
        if (fault->second.error != 0) return fault->second.error;
    }

    const uint32_t asked = function == kSimXideDrive ? readLe32(buffer, kSimXideDriveIndexAt) : 0;
    auto literal = d.literalReplies.find({function, asked});
    if (literal != d.literalReplies.end()) {
        const std::vector<uint8_t>& bytes = literal->second;
        for (size_t at = kSimXideHeaderBytes; at < bytes.size() && at < size; ++at) buffer[at] = bytes[at];
        function = 0;  // answered
    }

    switch (function) {
        case kSimXideIdentify:
        case kSimXideSmart: {
            uint8_t device = buffer[kSimXideIdentifyDeviceAt];
            if (device >= kSimXideDevices || !d.members[device]) return kXideErrorIoDevice;
            SimAtaRegisters r;
            if (function == kSimXideIdentify) {
                r.command = kSimAtaCmdIdentifyDevice;
                r.device = buffer[kSimXideIdentifyHeadAt];
                SimAtaOutcome outcome =
                    d.members[device]->execute(r, buffer + kSimXideIdentifyDataAt, kSimXideIdentifyDataBytes);
                if (outcome.requestFailed) return outcome.windowsError;
                if (outcome.status & kSimAtaStatusError) return kXideErrorIoDevice;
            } else {
                r.command = kSimAtaCmdSmart;
                r.features = kSimSmartReturnStatus;
                r.lbaMid = kSimSmartSignatureMid;
                r.lbaHigh = kSimSmartSignatureHigh;
                SimAtaOutcome outcome = d.members[device]->execute(r, nullptr, 0);
                if (outcome.requestFailed) return outcome.windowsError;
                if (outcome.status & kSimAtaStatusError) return kXideErrorIoDevice;
                bool exceeded =
                    outcome.out.lbaMid == kSimSmartExceededMid && outcome.out.lbaHigh == kSimSmartExceededHigh;
                buffer[kSimXideSmartVerdictAt] = exceeded ? kSimXideVerdictExceeded : kSimXideVerdictNotExceeded;
            }
            break;
        }
        case kSimXideInfo:
            if (d.info.valid) {
                writeLe32(buffer, kSimXideInfoStatusAt, kSimXideInfoValid);
                buffer[kSimXideInfoBusAt] = d.info.pciBus;
                buffer[kSimXideInfoDeviceAt] = d.info.pciDevice;
                buffer[kSimXideInfoFunctionAt] = d.info.pciFunction;
                writeLe32(buffer, kSimXideInfoPciIdAt, d.info.pciId);
            }
            break;
        case kSimXideSpares: {
            writeLe32(buffer, kSimXideSparesMarkerAt, d.spareListMarker);
            uint32_t count = d.reportedSpareCount ? *d.reportedSpareCount : uint32_t(d.spares.size());
            writeLe32(buffer, kSimXideSparesCountAt, count);
            for (size_t i = 0; i < d.spares.size() && i < kSimXideSparesRoom; ++i)
                putEntry(buffer + kSimXideSparesEntriesAt + i * kSimXideEntryBytes, d.spares[i], d, false);
            break;
        }
        case kSimXideDrive: {
            auto found = d.logicalDrives.find(readLe32(buffer, kSimXideDriveIndexAt));
            if (found == d.logicalDrives.end()) {
                writeLe32(buffer, kSimXideDriveAbsentAt, kSimXideDriveAbsent);
                break;
            }
            const SimXideLogicalDrive& l = found->second;
            writeLe32(buffer, kSimXideDriveExistsAt, l.existsField);
            writeLe32(buffer, kSimXideDriveLevelAt, l.level);
            writeLe32(buffer, kSimXideDriveStripeAt, l.stripe);
            writeLe32(buffer, kSimXideDriveMemberCountAt,
                           l.reportedMemberCount ? *l.reportedMemberCount : uint32_t(l.members.size()));
            writeLe32(buffer, kSimXideDriveSizeAt, l.size);
            writeLe32(buffer, kSimXideDriveStateAt, l.state);
            writeLe32(buffer, kSimXideDriveAbsentAt, 0);
            for (size_t i = 0; i < l.members.size() && i < kSimXideDriveMemberRoom; ++i)
                putEntry(buffer + kSimXideDriveMembersAt + i * kSimXideEntryBytes, l.members[i], d, true);
            break;
        }
    }
    if (out != in) std::memcpy(out, &sptd, sizeof sptd);
    static_cast<SimXidePassThrough*>(out)->scsiStatus = 0;
    *returned = sizeof(SimXidePassThrough);
    return 0;
}

std::shared_ptr<SimXideDriver> simAddXideDriver(SimMachine& machine, int port, SimXideDescription description) {
    auto driver = std::make_shared<SimXideDriver>(std::move(description));
    std::vector<std::shared_ptr<SimDevice>> devices;
    {
        std::lock_guard<std::mutex> guard(machine.stateLock);
        machine.xideDrivers[port] = driver;
        for (auto& [path, device] : machine.devices) devices.push_back(device);
    }
    bool portDevice = false;
    for (auto& device : devices) {
        if (auto drive = std::dynamic_pointer_cast<SimPhysicalDrive>(device)) {
            if (drive->description().port == port)
                drive->change([&](SimPhysicalDriveDescription& d) { d.xide = driver; });
        }
    }
    if (auto scsi = std::dynamic_pointer_cast<SimScsiPort>(simFindDevice(machine, simScsiPortPath(port)))) {
        scsi->change([&](SimScsiPortDescription& d) { d.xide = driver; });
        portDevice = true;
    }
    if (!portDevice && !simFindDevice(machine, simScsiPortPath(port))) {
        SimScsiPortDescription d;
        d.xide = driver;
        simAddScsiPort(machine, port, std::move(d));
    }
    return driver;
}

std::shared_ptr<SimXideDriver> simFindXideDriver(SimMachine& machine, int port) {
    std::lock_guard<std::mutex> guard(machine.stateLock);
    auto found = machine.xideDrivers.find(port);
    return found == machine.xideDrivers.end() ? nullptr : found->second;
}
