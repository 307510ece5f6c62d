#include "dataset/captured_data_set.h"

#include <map>

namespace {

std::string capturedHexOf(const std::vector<BYTE>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (BYTE b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// key path -> value name -> (type, bytes)
using Flat = std::map<std::string, std::map<std::string, std::pair<uint64_t, std::vector<uint8_t>>>>;

std::vector<uint8_t> bytesOfHex(const std::string& hex) {
    std::vector<uint8_t> bytes;
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return bytes;
}

bool isHex(const std::string& text) {
    if (text.size() % 2) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'))) return false;
    return true;
}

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
            if (!isHex(hex)) return false;
            values[v["name"].get<std::string>()] = {type, bytesOfHex(hex)};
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
            values.push_back({{"name", v.name}, {"type", v.type}, {"hex", capturedHexOf(v.data)}});
        out.push_back({{"key", key.path}, {"values", values}});
    }
    return out;
}

std::vector<CapturedDifference> compareCapturedDataSet(const nlohmann::json& capture, const nlohmann::json& replay,
                                                       const std::string& when) {
    std::vector<CapturedDifference> differences;
    auto add = [&](CapturedDifference::What what, const std::string& path, const std::string& name) {
        CapturedDifference d;
        d.what = what;
        d.when = when;
        d.path = path;
        d.name = name;
        differences.push_back(std::move(d));
        return &differences.back();
    };
    Flat want, got;
    if (!flatten(capture, &want)) {
        add(CapturedDifference::What::Unreadable, "", "");
        return differences;
    }
    flatten(replay, &got);
    for (const auto& [path, values] : want) {
        auto key = got.find(path);
        if (key == got.end()) {
            add(CapturedDifference::What::KeyMissing, path, "");
            continue;
        }
        for (const auto& [name, value] : values) {
            auto v = key->second.find(name);
            CapturedDifference* d = nullptr;
            if (v == key->second.end())
                d = add(CapturedDifference::What::ValueMissing, path, name);
            else if (v->second.first != value.first)
                d = add(CapturedDifference::What::Type, path, name);
            else if (v->second.second != value.second)
                d = add(CapturedDifference::What::Bytes, path, name);
            if (!d) continue;
            d->captureType = value.first;
            d->capture = value.second;
            if (v != key->second.end()) {
                d->replayType = v->second.first;
                d->replay = v->second.second;
            }
        }
        for (const auto& [name, value] : key->second) {
            if (values.count(name)) continue;
            CapturedDifference* d = add(CapturedDifference::What::ValueExtra, path, name);
            d->replayType = value.first;
            d->replay = value.second;
        }
    }
    for (const auto& [path, values] : got)
        if (!want.count(path)) add(CapturedDifference::What::KeyExtra, path, "");
    return differences;
}
