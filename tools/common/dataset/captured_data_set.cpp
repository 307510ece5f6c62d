#include "dataset/captured_data_set.h"

#include <map>

namespace {

std::string hexOf(const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// key path -> value name -> (type, hex)
using Flat = std::map<std::string, std::map<std::string, std::pair<uint64_t, std::string>>>;

bool flatten(const nlohmann::json& set, Flat* flat) {
    if (!set.is_array()) return false;
    for (const auto& key : set) {
        if (!key.is_object() || !key.contains("key") || !key["key"].is_string()) return false;
        auto& values = (*flat)[key["key"].get<std::string>()];
        if (!key.contains("values") || !key["values"].is_array()) continue;
        for (const auto& v : key["values"]) {
            if (!v.is_object() || !v.contains("name") || !v["name"].is_string()) return false;
            uint64_t type = v.contains("type") && v["type"].is_number_unsigned() ? v["type"].get<uint64_t>() : 0;
            std::string hex = v.contains("hex") && v["hex"].is_string() ? v["hex"].get<std::string>() : "";
            values[v["name"].get<std::string>()] = {type, hex};
        }
    }
    return true;
}

}  // namespace

nlohmann::ordered_json capturedDataSetJson(const std::vector<RegistryKeyCopy>& keys) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const RegistryKeyCopy& key : keys) {
        nlohmann::ordered_json values = nlohmann::ordered_json::array();
        for (const RegistryValueCopy& v : key.values)
            values.push_back({{"name", v.name}, {"type", v.type}, {"hex", hexOf(v.data)}});
        out.push_back({{"key", key.path}, {"values", values}});
    }
    return out;
}

std::vector<std::string> compareCapturedDataSet(const nlohmann::json& expected, const nlohmann::json& actual,
                                                const std::string& when) {
    std::vector<std::string> differences;
    Flat want, got;
    if (!flatten(expected, &want)) return {when + ": the capture's data set is not a list of keys"};
    flatten(actual, &got);
    for (const auto& [path, values] : want) {
        auto key = got.find(path);
        if (key == got.end()) {
            differences.push_back(when + ": " + path + ": key missing from the replay");
            continue;
        }
        for (const auto& [name, value] : values) {
            auto v = key->second.find(name);
            if (v == key->second.end())
                differences.push_back(when + ": " + path + ": value " + name + " missing from the replay");
            else if (v->second.first != value.first)
                differences.push_back(when + ": " + path + ": value " + name + " has type " +
                                      std::to_string(v->second.first) + ", the capture " + std::to_string(value.first));
            else if (v->second.second != value.second)
                differences.push_back(when + ": " + path + ": value " + name + " is " + v->second.second +
                                      ", the capture " + value.second);
        }
        for (const auto& [name, value] : key->second)
            if (!values.count(name))
                differences.push_back(when + ": " + path + ": value " + name + " not in the capture");
    }
    for (const auto& [path, values] : got)
        if (!want.count(path)) differences.push_back(when + ": " + path + ": key not in the capture");
    return differences;
}
