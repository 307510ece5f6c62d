// The published data set as JSON (docs/json-format.md): every value under its key and name with its raw bytes in
// hex, and each decodable value field by field under its record layout's field names, in layout order.
#pragma once

#include <nlohmann/json.hpp>

#include "dataset/dataset_decode.h"
#include "dataset/worker_status_read.h"

constexpr int kJsonFormatVersion = 2;

nlohmann::ordered_json publishedJson(const DecodedDataSet& set);
nlohmann::ordered_json fieldJson(const DecodedField& field);
// The worker's status record as found: "workerStatus" of both documents (docs/json-format.md).
nlohmann::ordered_json workerStatusJson(const WorkerStatusCopy& copy);
// Sets `name` to the time as ISO 8601 UTC and `name`Seconds to seconds since 1970; both null when not known (0).
void timeJson(nlohmann::ordered_json& object, const char* name, uint64_t fileTime);
// Prints a document; text that is not UTF-8 is replaced, never thrown over.
std::string dumpJson(const nlohmann::ordered_json& document);
