// What a capture of a real machine may send: one table of requests, one row per kind of request the sub-service
// builds, each with the whole shape the sub-service gives it (lengths, direction, the ATA registers, the FIS, the
// CSMI header, the XIDE function and its fields). A capture runs the sub-service's own code against a customer's
// disks, so a request that is not exactly one of these is refused before it reaches a driver; so is an open of
// any other path than the two device paths the sub-service opens, and a read of physical memory outside the
// option-ROM windows it scans.
#pragma once

#include <cstdint>
#include <string>

#include "capture/capture_format.h"
#include "vlwin32.h"

// Where a field lies: in the buffer given to the call, or in the data buffer an XIDE request points at.
enum class CaptureArea : uint8_t { Request, XideData };

// One field the row fixes: at `offset`, `width` bytes (1, 2 or 4, little-endian), the bits of `mask` equal to
// `value` or to `other` (the sub-service sends two values where a request addresses device 0 or device 1).
struct CaptureFieldRule {
    const char* name;
    CaptureArea area;
    uint32_t offset;
    uint8_t width;
    uint32_t mask;
    uint32_t value;
    uint32_t other;
};

constexpr size_t kCaptureMaxFields = 24;

// One kind of request. The input length is `inLength`, or for a request sized by what the device said, one of
// `inLength + k * inStep` with k up to `inSteps`; the output length is `outLength`, or the input length when
// `outIsIn`. A CSMI row also fixes the whole IOCTL header (its length, `signature`, the control code and the
// length of what follows it); an XIDE row needs the data buffer its structure points at.
struct CaptureAllowed {
    CaptureCall call;
    DWORD code;
    const char* name;  // the control code's name
    const char* kind;  // what the sub-service asks with it
    DWORD inLength;
    DWORD inStep;
    DWORD inSteps;
    DWORD outLength;
    bool outIsIn;
    const char* signature;  // CSMI: the header's signature; null for none
    DWORD csmiCode;         // CSMI: the header's control code
    size_t fieldCount;
    CaptureFieldRule fields[kCaptureMaxFields];
};

// The table, for the tests and the documentation.
const CaptureAllowed* captureAllowList(size_t* count);

// Whether the request may be sent; when it may, *row (if given) is the row it matched; when not, *refusal says
// what it is ("IOCTL_ATA_PASS_THROUGH READ LOG EXT of the log directory: ATA command 0x30, the sub-service sends
// 0x2F"). The XIDE request's data buffer is read through the pointer in its structure.
bool captureRequestAllowed(CaptureCall call, DWORD code, const void* in, DWORD inLength, DWORD outLength,
                           std::string* refusal, const CaptureAllowed** row = nullptr);

// Whether CreateFileA may open the path as asked: only "\\.\PhysicalDriveN" and "\\.\ScsiN:" (N decimal, any
// case), opened as the sub-service opens them (an existing device, no flags, no template). Every other path, and
// every other spelling of a device path ("\\?\", "//./", "\\.\GLOBALROOT\..."), is refused.
bool captureOpenAllowed(const char* path, DWORD disposition, DWORD flags, HANDLE templateFile, std::string* refusal);

// Whether ReadPhysMem may read the window: one of the option-ROM windows the sub-service scans (an address of the
// legacy ROM area on its step, the window's length).
bool captureMemoryReadAllowed(DWORD address, DWORD length, std::string* refusal);

// The whole allow list for a person, as docs/capture.md gives it (vlmide-capture --allow-list prints it): the
// opens, the reads of physical memory, and one table row per kind of request with every field it fixes.
std::string captureAllowListMarkdown();
