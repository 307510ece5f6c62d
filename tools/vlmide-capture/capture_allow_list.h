// What a capture of a real machine may send: the one table of requests, each with the check of its buffer that
// keeps it read-only. A capture runs the sub-service's own code against a customer's disks, so everything else
// is refused before it reaches a driver. The table is the sub-service's own list: identification, SMART status,
// the log directory and the wear page, the inquiry data, the storage query, the address, and the CSMI and XIDE
// queries.
#pragma once

#include <cstdint>
#include <string>

#include "capture/capture_format.h"
#include "vlwin32.h"


// One row of the table: a control code, how it is sent, and the check of what it carries. The check gets the
// input buffer (and for the XIDE pass-through the data buffer it points at) and says why it refuses.
struct CaptureAllowed {
    CaptureCall call;
    DWORD code;
    const char* name;
    const char* sends;  // for a person: what of the request is allowed
    bool (*check)(const uint8_t* in, DWORD inLength, std::string* refusal);
};

// The table, for the tests and the documentation.
const CaptureAllowed* captureAllowList(size_t* count);

// Whether the request may be sent; when not, *refusal says what it is ("IOCTL_ATA_PASS_THROUGH command 0xCA").
bool captureRequestAllowed(CaptureCall call, DWORD code, const void* in, DWORD inLength, std::string* refusal);
