// Redaction of a capture: every serial number the devices answered (IDENTIFY words 10 to 19, the CSMI
// controller's serial and its RAID drives' serials, the XIDE drive entries' serials) becomes a placeholder of the
// same length, the same placeholder wherever the same serial appears, so that a replay still matches RAID members
// to their disks. The serials are replaced in each reply (IDENTIFY's integrity word made right again) and wherever
// else their text stands in a request or a reply. vlmide-capture redacts each reply as it passes the seam, before
// the sub-service sees it, so that the captured data set is the one published from the redacted replies.
#pragma once

#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>

#include "capture_log.h"

struct CaptureRedaction {
    std::map<std::string, std::string> placeholders;  // serial text (trimmed) -> placeholder
    std::set<std::string> used;                       // the placeholders given
    unsigned fields = 0;                              // serial fields rewritten in the replies
    unsigned elsewhere = 0;                           // further places where a serial's text was replaced
};

// Redacts one exchange in place with the serials met so far, adding those it meets.
void captureRedactExchange(CaptureRedaction& redaction, CaptureExchange& exchange);
// Redacts every exchange of a log, for a capture recorded without redaction.
CaptureRedaction captureRedact(CaptureLog& log);
// What a capture says it redacted: the kinds of fields and the counts, never the serials themselves.
nlohmann::ordered_json captureRedactionJson(const CaptureRedaction& redaction);
// The placeholder for the n-th serial (from 1) of `length` characters: "SN0001" and so on.
std::string capturePlaceholder(unsigned n, size_t length);
