// The inquiry data a SCSI port driver keeps for the devices on its buses, as IOCTL_SCSI_GET_INQUIRY_DATA returns
// it: per bus a chain of entries, each with its address, the claimed flag and the device's standard inquiry data
// (built from fields, or given as raw bytes). A whole reply given as raw bytes (a broken chain, say) is a request
// fault of the port (request_faults.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vlwin32.h"

struct SimInquiryEntry {
    std::optional<uint8_t> pathId;  // none: the bus's number
    uint8_t targetId = 0;
    uint8_t lun = 0;
    bool claimed = false;
    std::vector<uint8_t> inquiry;  // the standard inquiry data, as the device answered it
};

struct SimInquiryData {
    std::vector<std::vector<SimInquiryEntry>> buses;  // each bus's chain, in chain order
};

// Standard inquiry data of 36 bytes: the peripheral device type, the removable-medium bit, and the vendor,
// product and revision texts padded with blanks (or cut) to 8, 16 and 4 bytes.
std::vector<uint8_t> simStandardInquiry(uint8_t peripheralType, bool removable, const std::string& vendor,
                                        const std::string& product, const std::string& revision);

// The reply: the bus information (bus count, one SCSI_BUS_DATA per bus), then each bus's entries in order, each
// 8-byte aligned and linked to the next by its NextInquiryDataOffset. Empty buses have offset 0.
std::vector<uint8_t> simInquiryReply(const SimInquiryData& data);

// Answers the request into out: STATUS_BUFFER_TOO_SMALL when the reply does not fit.
NTSTATUS simAnswerInquiry(const SimInquiryData& data, void* out, ULONG outLength, ULONG_PTR* information);

// A machine file's "inquiry" object of a port (docs/machine-file.md). Hex text files (fixtures) may carry "#"
// comments; relative names are taken from directory.
bool simLoadInquiryData(const nlohmann::json& value, const std::string& place, const std::string& directory,
                        SimInquiryData* out, std::string& error);
// Bytes of a hex text: digits with blanks and line ends between them, "#" to the end of a line a comment.
bool simParseHexText(const std::string& text, std::vector<uint8_t>* out, std::string* what);
