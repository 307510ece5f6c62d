// Redaction of a capture: every identifier the devices and the machine answered that the sub-service does not need to
// publish what it published. Every serial number the devices answered (IDENTIFY words 10 to 19, the CSMI
// controller's serial and its RAID drives' serials, the XIDE drive entries' serials) becomes a placeholder of the
// same length, the same placeholder wherever the same serial appears, so that a replay still matches RAID members
// to their disks. The serials are replaced in each reply (IDENTIFY's integrity word made right again) and wherever
// else their text stands in a request or a reply. vlmide-capture redacts each reply as it passes the seam, before
// the sub-service sees it, so that the captured data set is the one published from the redacted replies.
// Besides the serials, what the sub-service never reads is zeroed: IDENTIFY's world wide name (words 108 to
// 111), the SAS addresses of the CSMI phys and RAID drives, the inquiry data past its standard 36 bytes (and every
// byte of that reply outside its bus table and its entries), and physical memory outside the 64 KiB windows that
// start with an option ROM header.
#pragma once

#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>

#include "capture/capture_format.h"

struct CaptureRedaction {
    std::map<std::string, std::string> placeholders;  // serial text (trimmed) -> placeholder
    std::set<std::string> used;                       // the placeholders given
    unsigned fields = 0;                              // serial fields rewritten in the replies
    unsigned elsewhere = 0;                           // further places where a serial's text was replaced
    unsigned worldWideNames = 0;                      // IDENTIFY replies whose WWN was zeroed
    unsigned sasAddresses = 0;                        // SAS addresses zeroed
    unsigned inquiryBytes = 0;                        // bytes of inquiry data zeroed
    unsigned memoryBytes = 0;                         // bytes of physical memory zeroed
    std::set<uint32_t> romHeaders;                    // where the option ROM headers met so far start
};

// Redacts one exchange in place with the serials met so far, adding those it meets.
void captureRedactExchange(CaptureRedaction& redaction, CaptureExchange& exchange);
// Redacts one read of physical memory in place: of the bytes, only those of a window that starts with an option
// ROM header stay. Reads come in address order, as the sub-service scans; a header met in an earlier read keeps
// its window in the later ones.
void captureRedactMemory(CaptureRedaction& redaction, uint32_t address, uint8_t* bytes, size_t length);
// Redacts every exchange and memory read of a record, for a capture recorded without redaction.
CaptureRedaction captureRedact(CaptureRecord& log);
// What a capture says it redacted: the kinds of fields and the counts, never the serials themselves.
nlohmann::ordered_json captureRedactionJson(const CaptureRedaction& redaction);
// The placeholder for the n-th serial (from 1) of `length` characters: "SN0001" and so on.
std::string capturePlaceholder(unsigned n, size_t length);
