// The published data set as a capture keeps it ("captured" in docs/capture.md): each key by its path with its
// values' names, types and bytes, and the comparison that --check-capture makes of a replay against it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dataset/registry_tree.h"

nlohmann::ordered_json capturedDataSetJson(const std::vector<RegistryKeyCopy>& keys);
// The places where `actual` differs from `expected` ("SYSTEM\VelmarStorage\Ide\AtaDisk: value 0 differs"), in key
// order; none when they are the same. `when` starts each line ("after start-up").
std::vector<std::string> compareCapturedDataSet(const nlohmann::json& expected, const nlohmann::json& actual,
                                                const std::string& when);
