// Redaction of a capture: every serial number the devices answered (IDENTIFY words 10 to 19, the CSMI
// controller's serial and its RAID drives' serials, the XIDE drive entries' serials) becomes a placeholder of the
// same length, the same placeholder wherever the same serial appears, so that a replay still matches RAID members
// to their disks. The serials are replaced in the recorded replies (IDENTIFY's integrity word made right again),
// wherever else their text stands in a request or a reply, and in the captured data set.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "capture/capture_log.h"

struct CaptureRedaction {
    std::map<std::string, std::string> placeholders;  // serial text (trimmed) -> placeholder
    unsigned fields = 0;                              // serial fields rewritten in the replies
    unsigned elsewhere = 0;                           // further places where a serial's text was replaced
};

// Redacts the log's exchanges and the captured data set (as capturedDataSetJson writes it) in place.
CaptureRedaction captureRedact(CaptureLog& log, nlohmann::ordered_json& captured);
// What a capture says it redacted: the kinds of fields and the counts, never the serials themselves.
nlohmann::ordered_json captureRedactionJson(const CaptureRedaction& redaction);
// The placeholder for the n-th serial (from 1) of `length` characters: "SN0001" and so on.
std::string capturePlaceholder(unsigned n, size_t length);
