#include "views/dataset_json.h"

#include "dataset/publication_time.h"
#include "platform/windows_words.h"

using nlohmann::ordered_json;

ordered_json fieldJson(const DecodedField& f) {
    ordered_json j;
    j["offset"] = f.layout->offset;
    j["width"] = f.layout->width;
    switch (f.layout->kind) {
        case FieldKind::Byte:
        case FieldKind::Dword:
            j["value"] = f.number;
            if (f.layout->codes != CodeSet::None) {
                j["codes"] = codeSetName(f.layout->codes);
                j["word"] = f.word.word.empty() ? ordered_json(nullptr) : ordered_json(f.word.word);
                j["known"] = f.word.known;
            }
            break;
        case FieldKind::Constant:
            j["value"] = f.number;
            j["expected"] = f.layout->expected;
            j["holds"] = f.holds;
            break;
        case FieldKind::Zero: j["holds"] = f.holds; break;
        case FieldKind::Text:
            j["value"] = latin1ToUtf8(f.text);
            j["terminated"] = f.terminated;
            break;
        case FieldKind::ByteSet:
            j["count"] = f.count;
            j["value"] = f.members;
            j["holds"] = f.holds;
            break;
    }
    j["hex"] = hexBytes(f.raw, "");
    return j;
}

// A time as ISO 8601 UTC and as seconds since 1970; both null when not known.
void timeJson(ordered_json& j, const char* name, uint64_t ticks) {
    std::string iso = ticks != 0 ? fileTimeIso(ticks) : "";
    j[name] = iso.empty() ? ordered_json(nullptr) : ordered_json(iso);
    j[std::string(name) + "Seconds"] = iso.empty() ? ordered_json(nullptr) : ordered_json(fileTimeSeconds(ticks));
}

ordered_json publishedJson(const DecodedDataSet& set) {
    ordered_json doc;
    doc["root"] = std::string("HKLM\\") + kPublishedRootPath;
    doc["result"] = set.result;
    const char* resultName = windowsErrorName(static_cast<uint32_t>(set.result));
    doc["resultName"] = resultName == nullptr ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(resultName);
    timeJson(doc, "readTime", set.readTime);
    timeJson(doc, "publicationTime", publicationTime(set));
    ordered_json keys = ordered_json::array();
    for (const DecodedKey& k : set.keys) {
        ordered_json key;
        key["key"] = "HKLM\\" + k.path;
        key["volatile"] = k.volatilityKnown ? ordered_json(k.volatileKey) : ordered_json(nullptr);
        key["known"] = k.known;
        timeJson(key, "lastWrite", k.lastWrite);
        key["values"] = ordered_json::array();
        for (const DecodedValue& v : k.values) {
            ordered_json value;
            value["name"] = v.name;
            value["type"] = registryTypeName(v.type);
            value["size"] = v.data.size();
            value["hex"] = hexBytes(v.data, "");
            value["record"] = v.layout == nullptr ? ordered_json(nullptr) : ordered_json(v.layout->record);
            if (v.layout != nullptr && v.layout->numbered) value["position"] = v.position;
            value["problem"] = v.problem.empty() ? ordered_json(nullptr) : ordered_json(v.problem);
            if (v.decoded()) {
                ordered_json fields = ordered_json::object();
                for (const DecodedField& f : v.fields) fields[f.layout->name] = fieldJson(f);
                value["fields"] = fields;
            } else {
                value["fields"] = nullptr;
            }
            key["values"].push_back(value);
        }
        keys.push_back(key);
    }
    doc["keys"] = keys;
    doc["missingKeys"] = ordered_json::array();
    for (const std::string& m : set.missingKeys)
        doc["missingKeys"].push_back("HKLM\\" + std::string(kPublishedRootPath) + (m.empty() ? "" : "\\" + m));
    return doc;
}

ordered_json workerStatusJson(const WorkerStatusCopy& copy) {
    WorkerStatus s = decodeWorkerStatus(copy);
    ordered_json j;
    j["key"] = std::string("HKLM\\") + kWorkerStatusRegistryPath;
    j["value"] = "WorkerStatus";
    j["result"] = copy.result;
    j["present"] = copy.present;
    timeJson(j, "readTime", copy.readTime);
    j["type"] = copy.present ? ordered_json(registryTypeName(copy.type)) : ordered_json(nullptr);
    j["hex"] = copy.present ? ordered_json(hexBytes(copy.data, "")) : ordered_json(nullptr);
    j["problem"] = s.present && !s.problem.empty() ? ordered_json(s.problem) : ordered_json(nullptr);
    if (s.decoded()) {
        ordered_json f;
        f["revision"] = s.revision;
        f["workerState"] = s.stateCode;
        f["workerStateName"] = workerStateName(s.state);
        f["pollIntervalMs"] = s.pollIntervalMs;
        f["refreshCount"] = s.refreshCount;
        f["lastRefreshResult"] = s.lastRefreshResult;
        timeJson(f, "lastRefreshTime", s.lastRefreshTime);
        timeJson(f, "stateSince", s.stateSince);
        timeJson(f, "writtenAt", s.writtenAt);
        j["fields"] = f;
    } else {
        j["fields"] = nullptr;
    }
    return j;
}

std::string dumpJson(const ordered_json& document) {
    return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}
