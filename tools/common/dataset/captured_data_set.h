// The published data set as a capture keeps it ("captured" in docs/capture.md): each key by its path with its
// values' names, types and bytes, and the comparison that --check-capture makes of a replay against it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dataset/registry_tree.h"

nlohmann::ordered_json capturedDataSetJson(const std::vector<RegistryKeyCopy>& keys);

// One place where a replay's data set differs from the capture's: a key or a value that only one of them has, a
// value of another type, or other bytes. The views describe it (views/capture_check.h).
struct CapturedDifference {
    enum class What { Unreadable, KeyMissing, KeyExtra, ValueMissing, ValueExtra, Type, Bytes };
    What what = What::Bytes;
    std::string when;  // "after start-up"
    std::string path;  // the key, as the agent's readers name it: "SYSTEM\VelmarStorage\Ide\AtaDisk"
    std::string name;  // the value; empty for a key
    uint64_t captureType = 0, replayType = 0;
    std::vector<uint8_t> capture, replay;
};

// The places where `replay` differs from `capture`, in key and name order; none when they are the same.
std::vector<CapturedDifference> compareCapturedDataSet(const nlohmann::json& capture, const nlohmann::json& replay,
                                                       const std::string& when);
