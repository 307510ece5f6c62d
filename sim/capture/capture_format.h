// What a capture holds, as both its writer (vlmide-capture) and its reader (the recorded device,
// recorded_device.h) see it: the version, every open of a device path, every request with its bytes both ways,
// the reads of physical memory and the PCI slot look-ups, and the requests the writer refused.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vlwin32.h"

// How a request reached the seam: DeviceIoControl, or NtDeviceIoControlFile. A refusal may also name an open or a
// read of physical memory; no exchange is of those.
enum class CaptureCall { DeviceIoControl, NtDeviceIoControlFile, CreateFileA, ReadPhysMem };

// The error a request fails with that the capture does not hold, or that the capture refused to send: the one a
// driver gives for a request it does not know.
constexpr DWORD kCaptureRefusalError = ERROR_INVALID_FUNCTION;

// One request and its answer. For the XIDE pass-through, whose structure points at a data buffer outside the
// request, the pointer is recorded as zero and the data buffer follows the structure in `in` and `reply`, so that
// the bytes are the same in every process.
struct CaptureExchange {
    CaptureCall call = CaptureCall::DeviceIoControl;
    DWORD code = 0;
    std::vector<uint8_t> in;
    DWORD outLength = 0;
    std::vector<uint8_t> reply;  // the output buffer after the call, outLength bytes (and the data buffer)
    uint64_t returned = 0;       // bytes returned; for NtDeviceIoControlFile the status block's Information
    uint32_t result = 1;         // DeviceIoControl's BOOL, or the NTSTATUS
    DWORD lastError = 0;         // after a failed DeviceIoControl
    // How many times in a row the same request got this answer; replay gives it that often before the next
    // answer recorded for the same request, and the last one from then on.
    unsigned times = 1;
};

struct CaptureDevice {
    std::string path;  // as the sub-service spelled it the first time
    DWORD openError = 0;
    unsigned opens = 0;
    std::vector<CaptureExchange> requests;  // distinct exchanges in the order first seen
};

struct CaptureRefusal {
    std::string path;
    CaptureCall call = CaptureCall::DeviceIoControl;
    DWORD code = 0;
    std::string what;
    unsigned times = 0;
};

struct CaptureEvent {
    DWORD code = 0;
    bool hasText = false;
    std::string text;
    DWORD number = 0;
};

struct CaptureRecord {
    std::optional<DWORD> version;
    std::map<std::string, CaptureDevice> devices;  // by upper-case path
    std::vector<CaptureRefusal> refused;
    // Physical memory: what each read at an address answered, the bytes or the error.
    std::map<uint32_t, std::vector<uint8_t>> memory;
    std::map<uint32_t, DWORD> memoryErrors;
    // getPciIdeSlot by (bus << 16) | (device << 8) | function: the slot, or none when the field was left alone.
    std::map<uint32_t, std::optional<uint32_t>> pciSlots;
    // Events the sub-service reported while it was captured; on a real machine they go nowhere else.
    std::vector<CaptureEvent> events;
    unsigned requestCount = 0;
    uint64_t replyBytes = 0;
};

// The request's bytes as they are recorded (see CaptureExchange): for the XIDE pass-through the structure with
// its pointer zeroed and then the data buffer it points at; otherwise the input buffer itself.
std::vector<uint8_t> captureRequestBytes(CaptureCall call, DWORD code, const void* in, DWORD inLength);
// The answer's bytes as recorded: the whole output buffer, and for the XIDE pass-through the data buffer behind it.
std::vector<uint8_t> captureReplyBytes(CaptureCall call, DWORD code, const void* in, DWORD inLength, const void* out,
                                       DWORD outLength);
// Writes recorded answer bytes back into the caller's buffers, as the driver would have: the output buffer (at most
// outLength bytes) and for the XIDE pass-through the data buffer that the caller's structure points at.
void capturePlayReply(CaptureCall call, DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                      const std::vector<uint8_t>& reply);

// The name of a control code the sub-service sends ("IOCTL_ATA_PASS_THROUGH"), or its number in hex.
std::string captureCodeName(DWORD code);
