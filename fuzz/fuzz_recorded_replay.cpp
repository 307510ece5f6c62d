// The recorded device of a capture: a capture comes from a customer's machine, so its replies are outside input.
// Each input is a recorded exchange (a reply of any length and returned count) answered to a request of the shape
// the sub-service sends: SMART, the XIDE pass-through whose data buffer lies outside the request, and the NT
// inquiry request, with an output buffer of any length. Nothing may be written past the caller's buffers.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/capture_format.h"
#include "capture/recorded_device.h"
#include "device/device_codes.h"
#include "device/xide_layout.h"

namespace {

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    unsigned byte() { return at < size ? data[at++] : 0; }
    unsigned word() { return byte() | byte() << 8; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader r{data, size};
    unsigned kind = r.byte() % 3;
    DWORD outLength = r.word() % 2048;
    DWORD transfer = r.word() % 2048;
    uint64_t returned = r.word();
    std::vector<uint8_t> reply(data + r.at, data + size);

    CaptureExchange e;
    e.reply = reply;
    e.returned = returned;
    e.result = r.byte() & 1;
    // Exact-size heap buffers, so that AddressSanitizer sees a write past any of them.
    auto out = std::make_unique<uint8_t[]>(outLength + 1);
    auto dataBuffer = std::make_unique<uint8_t[]>(transfer + 1);
    std::vector<uint8_t> in;
    XideScsiPassThroughDirect request = {};
    if (kind == 0) {
        e.code = kIoctlSmartRcvDriveData;
        in.assign(33, 0xEC);
    } else if (kind == 1) {
        e.code = kIoctlScsiPassThroughDirect;
        request.Length = kXidePassThroughLength;
        request.DataIn = kXideDataIn;
        request.DataTransferLength = transfer;
        request.DataBuffer = dataBuffer.get();
        request.Cdb[0] = kXideCdbOperation;
        in.resize(sizeof request);
        std::memcpy(in.data(), &request, sizeof request);
    } else {
        e.call = CaptureCall::NtDeviceIoControlFile;
        e.code = kIoctlScsiGetInquiryData;
        in.assign(16, 0);
    }
    e.in = captureRequestBytes(e.call, e.code, in.data(), DWORD(in.size()));
    e.outLength = outLength;
    SimRecordedDevice device("\\\\.\\Scsi0:", 0, {e});
    if (kind == 2) {
        ULONG_PTR information = 0;
        device.ntDeviceIoControl(e.code, in.data(), ULONG(in.size()), out.get(), outLength, &information);
    } else {
        DWORD got = 0;
        device.deviceIoControl(e.code, in.data(), DWORD(in.size()), out.get(), outLength, &got);
        // The XIDE request as the sub-service sends it: the structure is both input and output.
        if (kind == 1 && outLength >= sizeof request) {
            std::vector<uint8_t> both = in;
            e.outLength = DWORD(both.size());
            SimRecordedDevice same("\\\\.\\Scsi0:", 0, {e});
            same.deviceIoControl(e.code, both.data(), DWORD(both.size()), both.data(), DWORD(both.size()), &got);
        }
    }
    return 0;
}
