#include "scsi/inquiry_data_model.h"

#include <algorithm>
#include <cstring>

#include "platform/byte_order.h"
#include "scsi/inquiry_data_offsets.h"

namespace {

constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023L);

void putText(std::vector<uint8_t>& data, size_t at, const std::string& text, size_t width) {
    for (size_t i = 0; i < width; ++i) data[at + i] = i < text.size() ? uint8_t(text[i]) : uint8_t(' ');
}

}  // namespace

std::vector<uint8_t> simStandardInquiry(uint8_t peripheralType, bool removable, const std::string& vendor,
                                        const std::string& product, const std::string& revision) {
    std::vector<uint8_t> data(kSimStdInquiryBytes, 0);
    data[kSimStdPeripheral] = peripheralType & kSimStdDeviceTypeMask;
    data[kSimStdRemovable] = removable ? kSimStdRemovableBit : 0;
    data[kSimStdVersion] = kSimStdVersionSpc3;
    data[kSimStdResponseFormat] = kSimStdResponseFormatCurrent;
    data[kSimStdAdditionalLength] = uint8_t(kSimStdInquiryBytes - (kSimStdAdditionalLength + 1));
    putText(data, kSimStdVendor, vendor, kSimStdVendorBytes);
    putText(data, kSimStdProduct, product, kSimStdProductBytes);
    putText(data, kSimStdRevision, revision, kSimStdRevisionBytes);
    return data;
}

std::vector<uint8_t> simInquiryReply(const SimInquiryData& data) {
    size_t buses = std::min<size_t>(data.buses.size(), kSimMaxBuses);
    std::vector<uint8_t> reply(simBusDataAt(uint32_t(buses)), 0);
    reply[kSimBusInfoBusCount] = uint8_t(buses);
    for (size_t bus = 0; bus < buses; ++bus) {
        size_t busData = simBusDataAt(uint32_t(bus));
        reply[busData + kSimBusDataLogicalUnits] = uint8_t(data.buses[bus].size());
        reply[busData + kSimBusDataInitiatorId] = kSimInitiatorBusId;
        size_t linkAt = busData + kSimBusDataFirstEntry;
        for (const SimInquiryEntry& e : data.buses[bus]) {
            reply.resize((reply.size() + kSimEntryAlignment - 1) / kSimEntryAlignment * kSimEntryAlignment, 0);
            size_t at = reply.size();
            writeLe32(reply.data(), DWORD(linkAt), DWORD(at));
            reply.resize(at + kSimEntryData + e.inquiry.size(), 0);
            reply[at + kSimEntryPathId] = e.pathId.value_or(uint8_t(bus));
            reply[at + kSimEntryTargetId] = e.targetId;
            reply[at + kSimEntryLun] = e.lun;
            reply[at + kSimEntryClaimed] = e.claimed ? 1 : 0;
            writeLe32(reply.data(), DWORD(at + kSimEntryDataLength), DWORD(e.inquiry.size()));
            if (!e.inquiry.empty()) std::memcpy(reply.data() + at + kSimEntryData, e.inquiry.data(), e.inquiry.size());
            linkAt = at + kSimEntryNext;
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
