#include "capture_redaction.h"

#include <cstring>
#include <iterator>
#include <set>
#include <vector>

#include "discovery/option_rom.h"
#include "device/device_codes.h"
#include "device/identify_layout.h"
#include "device/inquiry_layout.h"
#include "device/smart_layout.h"
#include "device/xide_layout.h"
#include "platform/byte_order.h"
#include "platform/csmi_layout.h"

namespace {

constexpr size_t kIdentifySize = 512;
constexpr size_t kIdentifySerialOffset = 2 * kIdentifyWordSerial;
constexpr size_t kIdentifySignatureByte = 510;
constexpr uint8_t kIdentifySignature = 0xA5;
constexpr size_t kXideStructureSize = sizeof(XideScsiPassThroughDirect);
// IDENTIFY words 108 to 111: the world wide name, which the sub-service does not read.
constexpr size_t kIdentifyWwnOffset = 2 * 108;
constexpr size_t kIdentifyWwnLength = 8;
constexpr uint8_t kRomHeaderFirst = 0x55, kRomHeaderSecond = 0xAA;

// Zeroes bytes [offset, offset + length) of the buffer, as far as it holds them; true when any was not zero.
bool zeroSpan(std::vector<uint8_t>& bytes, size_t offset, size_t length) {
    bool any = false;
    for (size_t i = offset; i < offset + length && i < bytes.size(); ++i) {
        any = any || bytes[i] != 0;
        bytes[i] = 0;
    }
    return any;
}

// The SAS addresses of one reply, which the sub-service never reads: each phy's own and its attached device's,
// and each RAID drive entry's (every entry the reply holds: those past the count are the set asked before).
void zeroSasAddresses(CaptureRedaction& r, CaptureExchange& e) {
    if (e.call != CaptureCall::DeviceIoControl || e.code != kIoctlScsiMiniport || e.in.size() < kCsmiHeaderSize)
        return;
    DWORD code = readLe32(e.in.data(), kCsmiHeaderControlCode);
    std::vector<uint8_t>& reply = e.reply;
    if (code == kCsmiGetPhyInfo) {
        for (size_t i = 0; i < kCsmiPhyInfoMaxEntries; ++i) {
            size_t entry = kCsmiPhyInfoPhys + i * kCsmiPhyEntrySize;
            for (size_t identity : {size_t(kCsmiPhyIdentify), size_t(kCsmiPhyAttached)})
                if (zeroSpan(reply, entry + identity + kCsmiIdentitySasAddress, kCsmiSasAddressSize)) ++r.sasAddresses;
        }
    } else if (code == kCsmiGetRaidConfig) {
        for (size_t entry = kCsmiRaidConfigDrives; entry + kCsmiRaidDriveSize <= reply.size();
             entry += kCsmiRaidDriveSize)
            if (zeroSpan(reply, entry + kCsmiRaidDriveSasAddress, kCsmiSasAddressSize)) ++r.sasAddresses;
    }
}

// The inquiry data reply keeps what the sub-service reads of it: the bus table, and of each entry its head and
// its standard 36 bytes. The rest (vendor-specific inquiry data, whatever lies between the entries) is zeroed.
void zeroInquiryExtras(CaptureRedaction& r, CaptureExchange& e) {
    if (e.call != CaptureCall::NtDeviceIoControlFile || e.code != kIoctlScsiGetInquiryData) return;
    std::vector<uint8_t>& reply = e.reply;
    if (reply.empty()) return;
    std::vector<bool> keep(reply.size(), false);
    auto keepSpan = [&](size_t offset, size_t length) {
        for (size_t i = offset; i < offset + length && i < reply.size(); ++i) keep[i] = true;
    };
    unsigned buses = reply[kInquiryNumberOfBuses];
    keepSpan(0, kInquiryBusData + size_t(buses) * kInquiryBusDataSize);
    std::set<size_t> seen;
    for (unsigned bus = 0; bus < buses; ++bus) {
        size_t at = inquiryBusOffsetAt(bus);
        if (at + 4 > reply.size()) break;
        size_t entry = readLe32(reply.data(), DWORD(at));
        // A chain that loops or leaves the buffer ends where the sub-service's reading ends.
        while (entry != 0 && entry + kInquiryEntrySize <= reply.size() && seen.insert(entry).second) {
            keepSpan(entry, kInquiryEntrySize);
            entry = readLe32(reply.data(), DWORD(entry + kEntryNextInquiryDataOffset));
        }
    }
    for (size_t i = 0; i < reply.size(); ++i)
        if (!keep[i] && reply[i] != 0) {
            reply[i] = 0;
            ++r.inquiryBytes;
        }
}

// One serial field inside a reply: its bytes, and whether they are IDENTIFY's byte-swapped string.
struct Field {
    std::vector<uint8_t>* bytes;
    size_t offset;
    size_t length;
    bool swapped;
    size_t identify;  // where the IDENTIFY data starts, for its integrity byte; SIZE_MAX for none
};

bool isBlank(uint8_t c) { return c == ' ' || c == 0; }

std::string fieldText(const Field& f) {
    std::string text(f.length, '\0');
    for (size_t i = 0; i < f.length; ++i) {
        size_t at = f.swapped ? (i ^ 1) : i;
        text[i] = char((*f.bytes)[f.offset + at]);
    }
    // A NUL ends a C string field; the blank padding and what follows the NUL is no part of the serial.
    size_t nul = f.swapped ? std::string::npos : text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    return text;
}

void trimmedSpan(const std::string& text, size_t* begin, size_t* end) {
    *begin = 0;
    *end = text.size();
    while (*begin < *end && isBlank(uint8_t(text[*begin]))) ++*begin;
    while (*end > *begin && isBlank(uint8_t(text[*end - 1]))) --*end;
}

void fixIdentifyIntegrity(std::vector<uint8_t>& bytes, size_t start) {
    if (start + kIdentifySize > bytes.size() || bytes[start + kIdentifySignatureByte] != kIdentifySignature) return;
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < kIdentifySize; ++i) sum = uint8_t(sum + bytes[start + i]);
    bytes[start + kIdentifySize - 1] = uint8_t(0u - sum);
}

void addIdentify(std::vector<Field>* fields, std::vector<uint8_t>& reply, size_t start) {
    if (start + kIdentifySize > reply.size()) return;
    fields->push_back(Field{&reply, start + kIdentifySerialOffset, kIdentifySerialLength, true, start});
}

void addPlain(std::vector<Field>* fields, std::vector<uint8_t>& reply, size_t offset, size_t length) {
    if (offset + length > reply.size()) return;
    fields->push_back(Field{&reply, offset, length, false, SIZE_MAX});
}

// The serial fields of one successful exchange's reply, by the request it answered.
void serialFields(CaptureExchange& e, std::vector<Field>* fields) {
    if (e.call != CaptureCall::DeviceIoControl || !e.result) return;
    std::vector<uint8_t>& reply = e.reply;
    if (e.code == kIoctlSmartRcvDriveData && e.in.size() > kSmartInCommand &&
        e.in[kSmartInCommand] == kAtaCommandIdentifyDevice) {
        addIdentify(fields, reply, kSmartOutData);
    } else if (e.code == kIoctlScsiMiniport && e.in.size() >= kCsmiHeaderSize) {
        DWORD code = readLe32(e.in.data(), kCsmiHeaderControlCode);
        if (code == kCsmiStpPassthru && e.in.size() > kCsmiStpCommandFis + 2 &&
            e.in[kCsmiStpCommandFis + 2] == kAtaCommandIdentifyDevice)
            addIdentify(fields, reply, kCsmiStpData);
        if (code == kCsmiGetCntlrConfig) addPlain(fields, reply, kCsmiConfigSerialNumber, kCsmiConfigSerialNumberSize);
        if (code == kCsmiGetRaidConfig && reply.size() > kCsmiRaidConfigDriveCount) {
            unsigned count = reply[kCsmiRaidConfigDriveCount];
            if (count < kCsmiDriveCountTooBig)
                for (unsigned i = 0; i < count; ++i)
                    addPlain(fields, reply, kCsmiRaidConfigDrives + i * kCsmiRaidDriveSize + kCsmiRaidDriveSerialNumber,
                             kCsmiRaidDriveSerialNumberSize);
        }
    } else if (e.code == kIoctlScsiPassThroughDirect && e.in.size() >= kXideStructureSize + kXideFieldsOffset) {
        XideScsiPassThroughDirect request;
        std::memcpy(&request, e.in.data(), sizeof request);
        if (reply.size() < request.DataTransferLength) return;
        size_t data = reply.size() - request.DataTransferLength;
        DWORD function = readLe32(e.in.data() + kXideStructureSize, kXideFunctionOffset);
        if (function == kXideFunctionIdentify) addIdentify(fields, reply, data + kXideIdentifyData);
        if (function == kXideFunctionSpareList)
            for (unsigned i = 0; i < kXideSpareMaxEntries; ++i)
                addPlain(fields, reply, data + kXideSpareEntries + i * kXideEntrySize + kXideEntrySerial,
                         kXideEntrySerialLength);
        if (function == kXideFunctionLogicalDrive)
            for (unsigned i = 0; i < kXideDriveMaxMembers; ++i)
                addPlain(fields, reply, data + kXideDriveMembers + i * kXideEntrySize + kXideEntrySerial,
                         kXideEntrySerialLength);
    }
}

bool isWordChar(uint8_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Replaces every whole occurrence of `from` (not part of a longer word) by `to` of the same length; returns how
// many. With `swapped`, the text as IDENTIFY stores it, each pair of characters exchanged, at even offsets.
unsigned replaceText(std::vector<uint8_t>& bytes, const std::string& from, const std::string& to, bool swapped) {
    if (from.empty() || bytes.size() < from.size()) return 0;
    std::string pattern = from, replacement = to;
    if (swapped) {
        if (from.size() % 2) return 0;
        for (size_t i = 0; i + 1 < from.size(); i += 2) {
            std::swap(pattern[i], pattern[i + 1]);
            std::swap(replacement[i], replacement[i + 1]);
        }
    }
    unsigned count = 0;
    for (size_t at = 0; at + pattern.size() <= bytes.size(); ++at) {
        if (swapped && at % 2) continue;
        if (std::memcmp(bytes.data() + at, pattern.data(), pattern.size()) != 0) continue;
        bool startsWord = at > 0 && isWordChar(bytes[at - 1]);
        bool endsWord = at + pattern.size() < bytes.size() && isWordChar(bytes[at + pattern.size()]);
        if (!swapped && (startsWord || endsWord)) continue;
        std::memcpy(bytes.data() + at, replacement.data(), replacement.size());
        ++count;
        at += pattern.size() - 1;
    }
    return count;
}

}  // namespace

std::string capturePlaceholder(unsigned n, size_t length) {
    std::string digits = std::to_string(n);
    if (length >= digits.size() + 2) return "SN" + std::string(length - 2 - digits.size(), '0') + digits;
    if (length >= digits.size()) return std::string(length - digits.size(), '0') + digits;
    // Too short for the number: letters, base 26, which stay distinct while n fits.
    std::string text(length, 'A');
    for (size_t i = length; i-- > 0 && n;) {
        text[i] = char('A' + n % 26);
        n /= 26;
    }
    return text;
}

void captureRedactExchange(CaptureRedaction& r, CaptureExchange& e) {
    std::vector<Field> fields;
    serialFields(e, &fields);
    for (const Field& f : fields) {
        std::string text = fieldText(f);
        size_t begin, end;
        trimmedSpan(text, &begin, &end);
        if (begin == end) continue;
        std::string serial = text.substr(begin, end - begin);
        // Already a placeholder: redacted before.
        if (r.used.count(serial)) continue;
        auto found = r.placeholders.find(serial);
        if (found == r.placeholders.end()) {
            unsigned n = unsigned(r.placeholders.size()) + 1;
            std::string placeholder = capturePlaceholder(n, serial.size());
            while (r.used.count(placeholder) || placeholder == serial)
                placeholder = capturePlaceholder(++n, serial.size());
            r.used.insert(placeholder);
            found = r.placeholders.emplace(serial, placeholder).first;
        }
        for (size_t i = 0; i < serial.size(); ++i) {
            size_t at = f.swapped ? ((begin + i) ^ 1) : begin + i;
            (*f.bytes)[f.offset + at] = uint8_t(found->second[i]);
        }
        ++r.fields;
    }
    // The serials known so far wherever else they stand in the exchange: elsewhere in the reply, or in the
    // request (a buffer the caller had not cleared).
    for (const auto& [serial, placeholder] : r.placeholders) {
        r.elsewhere += replaceText(e.reply, serial, placeholder, false) +
                       replaceText(e.reply, serial, placeholder, true) + replaceText(e.in, serial, placeholder, false) +
                       replaceText(e.in, serial, placeholder, true);
    }
    for (const Field& f : fields) {
        if (f.identify == SIZE_MAX) continue;
        if (zeroSpan(*f.bytes, f.identify + kIdentifyWwnOffset, kIdentifyWwnLength)) ++r.worldWideNames;
        fixIdentifyIntegrity(*f.bytes, f.identify);
    }
    zeroSasAddresses(r, e);
    zeroInquiryExtras(r, e);
}

void captureRedactMemory(CaptureRedaction& r, uint32_t address, uint8_t* bytes, size_t length) {
    // The headers this read shows, on the places the sub-service looks for one.
    for (size_t at = 0; at + 1 < length; ++at) {
        uint64_t place = uint64_t(address) + at;
        if (place < kRomAreaStart || place >= kRomAreaEnd || (place - kRomAreaStart) % kRomStep) continue;
        if (bytes[at] == kRomHeaderFirst && bytes[at + 1] == kRomHeaderSecond) r.romHeaders.insert(uint32_t(place));
    }
    for (size_t at = 0; at < length; ++at) {
        uint64_t place = uint64_t(address) + at;
        // The nearest header at or below the byte keeps it when its window reaches it.
        auto header = r.romHeaders.upper_bound(uint32_t(place > 0xFFFFFFFFu ? 0xFFFFFFFFu : place));
        bool kept = header != r.romHeaders.begin() && place < uint64_t(*std::prev(header)) + kRomWindowSize;
        if (!kept && bytes[at] != 0) {
            bytes[at] = 0;
            ++r.memoryBytes;
        }
    }
}

CaptureRedaction captureRedact(CaptureRecord& log) {
    CaptureRedaction r;
    for (auto& [address, bytes] : log.memory) captureRedactMemory(r, address, bytes.data(), bytes.size());
    // Twice: a serial first met in a later exchange also leaves no trace in an earlier one.
    for (int pass = 0; pass < 2; ++pass)
        for (auto& device : log.devices)
            for (CaptureExchange& e : device.second.requests) captureRedactExchange(r, e);
    return r;
}

nlohmann::ordered_json captureRedactionJson(const CaptureRedaction& redaction) {
    std::vector<std::string> placeholders;
    for (const auto& p : redaction.placeholders) placeholders.push_back(p.second);
    nlohmann::ordered_json kinds = nlohmann::ordered_json::array();
    auto kind = [&](const char* name, const char* what, unsigned count) {
        kinds.push_back({{"kind", name}, {"what", what}, {"count", count}});
    };
    kind("serial numbers",
         "IDENTIFY words 10 to 19, the CSMI controller's serial and its RAID drives' serials, the XIDE drive "
         "entries' serials: each replaced by its placeholder, wherever its text stands",
         redaction.fields + redaction.elsewhere);
    kind("world wide names", "IDENTIFY words 108 to 111, zeroed", redaction.worldWideNames);
    kind("SAS addresses", "of the CSMI phys, their attached devices and the RAID drives, zeroed",
         redaction.sasAddresses);
    kind("inquiry data", "past the standard 36 bytes of each entry and outside the entries, bytes zeroed",
         redaction.inquiryBytes);
    kind("physical memory", "outside the 64 KiB windows that start with an option ROM header, bytes zeroed",
         redaction.memoryBytes);
    return {{"what",
             "every identifier the sub-service does not need, replaced in every reply before the sub-service saw "
             "it, so that the captured data set is what it published from the redacted replies"},
            {"kinds", std::move(kinds)},
            {"serials", redaction.placeholders.size()},
            {"fields", redaction.fields},
            {"elsewhere", redaction.elsewhere},
            {"placeholders", placeholders}};
}
