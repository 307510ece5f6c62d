#include "capture/capture_format.h"

#include <cstdio>
#include <cstring>

#include "device/device_codes.h"
#include "device/xide_layout.h"
#include "platform/csmi_layout.h"

namespace {

// The XIDE request's data buffer, when the structure names one.
bool xideBuffer(CaptureCall call, DWORD code, const void* in, DWORD inLength, XideScsiPassThroughDirect* request) {
    if (call != CaptureCall::DeviceIoControl || code != kIoctlScsiPassThroughDirect || !in ||
        inLength < sizeof *request)
        return false;
    std::memcpy(request, in, sizeof *request);
    return request->DataBuffer != nullptr;
}

std::vector<uint8_t> withPointerZeroed(const void* bytes, DWORD length) {
    std::vector<uint8_t> copy(static_cast<const uint8_t*>(bytes), static_cast<const uint8_t*>(bytes) + length);
    if (length >= sizeof(XideScsiPassThroughDirect))
        std::memset(copy.data() + offsetof(XideScsiPassThroughDirect, DataBuffer), 0, sizeof(void*));
    return copy;
}

}  // namespace

std::vector<uint8_t> captureRequestBytes(CaptureCall call, DWORD code, const void* in, DWORD inLength) {
    if (!in) return {};
    XideScsiPassThroughDirect request;
    if (!xideBuffer(call, code, in, inLength, &request))
        return std::vector<uint8_t>(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLength);
    std::vector<uint8_t> bytes = withPointerZeroed(in, inLength);
    const uint8_t* data = static_cast<const uint8_t*>(request.DataBuffer);
    bytes.insert(bytes.end(), data, data + request.DataTransferLength);
    return bytes;
}

std::vector<uint8_t> captureReplyBytes(CaptureCall call, DWORD code, const void* in, DWORD inLength, const void* out,
                                       DWORD outLength) {
    std::vector<uint8_t> bytes;
    XideScsiPassThroughDirect request;
    bool xide = xideBuffer(call, code, in, inLength, &request);
    if (out) {
        if (xide)
            bytes = withPointerZeroed(out, outLength);
        else
            bytes.assign(static_cast<const uint8_t*>(out), static_cast<const uint8_t*>(out) + outLength);
    }
    if (xide) {
        const uint8_t* data = static_cast<const uint8_t*>(request.DataBuffer);
        bytes.insert(bytes.end(), data, data + request.DataTransferLength);
    }
    return bytes;
}

void capturePlayReply(CaptureCall call, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                      const std::vector<uint8_t>& reply) {
    XideScsiPassThroughDirect request;
    // Read before the output buffer is written: the structure usually is both.
    bool xide = xideBuffer(call, code, in, inLength, &request);
    size_t outPart = reply.size();
    if (xide) outPart = reply.size() >= request.DataTransferLength ? reply.size() - request.DataTransferLength : 0;
    if (out) {
        size_t n = outPart < outLength ? outPart : outLength;
        if (xide && n >= sizeof request) {
            // The caller's own pointer stays where the record has zero.
            std::vector<uint8_t> bytes(reply.begin(), reply.begin() + n);
            std::memcpy(bytes.data() + offsetof(XideScsiPassThroughDirect, DataBuffer), &request.DataBuffer,
                        sizeof(void*));
            std::memcpy(out, bytes.data(), n);
        } else if (n) {
            std::memcpy(out, reply.data(), n);
        }
    }
    if (xide && request.DataTransferLength && reply.size() >= outPart + request.DataTransferLength)
        std::memcpy(request.DataBuffer, reply.data() + outPart, request.DataTransferLength);
}

std::string captureCodeName(DWORD code) {
    static const struct {
        DWORD code;
        const char* name;
    } kNames[] = {
        {kIoctlStorageQueryProperty, "IOCTL_STORAGE_QUERY_PROPERTY"},
        {kIoctlSmartRcvDriveData, "SMART_RCV_DRIVE_DATA"},
        {kIoctlSmartSendDriveCommand, "SMART_SEND_DRIVE_COMMAND"},
        {kIoctlAtaPassThrough, "IOCTL_ATA_PASS_THROUGH"},
        {kIoctlScsiGetAddress, "IOCTL_SCSI_GET_ADDRESS"},
        {kIoctlScsiGetInquiryData, "IOCTL_SCSI_GET_INQUIRY_DATA"},
        {kIoctlScsiMiniport, "IOCTL_SCSI_MINIPORT"},
        {kIoctlScsiPassThroughDirect, "IOCTL_SCSI_PASS_THROUGH_DIRECT"},
    };
    for (const auto& row : kNames)
        if (row.code == code) return row.name;
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}
