// A capture as a machine file (docs/capture.md): the built-in sections for what Windows answered (version,
// hardware map, physical memory, PCI slots), the "recorded" section of the device paths and their exchanges, and
// "captured", the data set the sub-service published from those answers. The sections load like any other, so
// vlmide-sim replays a capture as it plays a machine.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture/capture_format.h"
#include "machine/machine.h"

// What a capture's writer adds besides the log: the hardware map as read, the published data set after start-up
// and after the first refresh (each a list of keys with their values), and what was redacted.
struct CaptureExtras {
    std::vector<SimPortEntry> hardwareMap;
    nlohmann::ordered_json captured = nlohmann::ordered_json::object();
    nlohmann::ordered_json redacted;  // null when nothing was redacted
    std::string tool;                 // the program and its version
    uint32_t timeoutMs = 3600000;
};

nlohmann::ordered_json captureMachineJson(const CaptureRecord& log, const CaptureExtras& extras);
// The "recorded" section alone.
nlohmann::ordered_json captureRecordedJson(const CaptureRecord& log);

// Reads a "recorded" section's devices back (the loader and the redaction use it). False with a placed error.
bool captureReadRecorded(const nlohmann::json& section, std::vector<CaptureDevice>* devices, std::string& error);

std::string captureHex(const std::vector<uint8_t>& bytes);
