#include "scsi/inquiry_data_model.h"

#include <algorithm>
#include <cstring>

#include "device/inquiry_layout.h"

namespace {

constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023L);
constexpr size_t kEntryAlignment = 8;

void putText(std::vector<uint8_t>& data, size_t at, const std::string& text, size_t width) {
    for (size_t i = 0; i < width; ++i) data[at + i] = i < text.size() ? uint8_t(text[i]) : uint8_t(' ');
}

}  // namespace

std::vector<uint8_t> simStandardInquiry(uint8_t peripheralType, bool removable, const std::string& vendor,
                                        const std::string& product, const std::string& revision) {
    std::vector<uint8_t> data(kStandardInquiryLength, 0);
    data[kEntryPeripheral - kEntryInquiryData] = peripheralType & kPeripheralTypeMask;
    data[kEntryRemovable - kEntryInquiryData] = removable ? kRemovableBit : 0;
    data[2] = 5;                                    // version: SPC-3
    data[3] = 2;                                    // response data format
    data[4] = uint8_t(kStandardInquiryLength - 5);  // additional length
    putText(data, kEntryVendor - kEntryInquiryData, vendor, kVendorLength);
    putText(data, kEntryProduct - kEntryInquiryData, product, kProductLength);
    putText(data, kEntryRevision - kEntryInquiryData, revision, kRevisionLength);
    return data;
}

std::vector<uint8_t> simInquiryReply(const SimInquiryData& data) {
    size_t buses = std::min<size_t>(data.buses.size(), 255);
    std::vector<uint8_t> reply(kInquiryBusData + buses * kInquiryBusDataSize, 0);
    reply[kInquiryNumberOfBuses] = uint8_t(buses);
    for (size_t bus = 0; bus < buses; ++bus) {
        size_t linkAt = inquiryBusOffsetAt(DWORD(bus));
        reply[kInquiryBusData + bus * kInquiryBusDataSize] = uint8_t(data.buses[bus].size());  // logical units
        reply[kInquiryBusData + bus * kInquiryBusDataSize + 1] = 7;  // the initiator's own bus id
        for (const SimInquiryEntry& e : data.buses[bus]) {
            reply.resize((reply.size() + kEntryAlignment - 1) / kEntryAlignment * kEntryAlignment, 0);
            size_t at = reply.size();
            writeLe32(reply.data(), DWORD(linkAt), DWORD(at));
            reply.resize(at + kEntryInquiryData + e.inquiry.size(), 0);
            reply[at + kEntryPathId] = e.pathId.value_or(uint8_t(bus));
            reply[at + kEntryTargetId] = e.targetId;
            reply[at + kEntryLun] = e.lun;
            reply[at + kEntryDeviceClaimed] = e.claimed ? 1 : 0;
            writeLe32(reply.data(), DWORD(at + kEntryInquiryDataLength), DWORD(e.inquiry.size()));
            if (!e.inquiry.empty())
                std::memcpy(reply.data() + at + kEntryInquiryData, e.inquiry.data(), e.inquiry.size());
            linkAt = at + kEntryNextInquiryDataOffset;
        }
    }
    return reply;
}

NTSTATUS simAnswerInquiry(const SimInquiryData& data, void* out, ULONG outLength, ULONG_PTR* information) {
    *information = 0;
    std::vector<uint8_t> reply = simInquiryReply(data);
    if (out == nullptr || outLength < reply.size()) return kStatusBufferTooSmall;
    std::memcpy(out, reply.data(), reply.size());
    *information = reply.size();
    return STATUS_SUCCESS;
}
