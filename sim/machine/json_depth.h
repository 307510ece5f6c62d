// Parsing of the tools' JSON documents (machine files, scripts, saved data sets) with a bound on nesting. The
// library's parser itself keeps its own stack, but copying, walking and printing a tree are recursive: a value
// nested tens of thousands deep would overflow the stack there. The bound is checked while parsing, before any
// tree is built. Header-only, so that the simulated machine and the tools' common part share it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Objects and arrays nest at most this deep (the outermost counts as 1); the documented formats need fewer than 10.
constexpr int kJsonMaxNesting = 64;

enum class JsonParseResult { ok, notJson, tooDeep, duplicateKey };

namespace json_depth_detail {

struct TooDeep {};
struct DuplicateKey {};

// Where the parser is, as a path such as "script[3].machine.ataDisks": one frame per open object or array.
struct Frame {
    bool array;
    size_t elements;                // elements begun so far (arrays)
    std::string key;                // the last key read (objects)
    std::vector<std::string> keys;  // every key of the object so far
};

inline void beginElement(std::vector<Frame>& frames) {
    if (!frames.empty() && frames.back().array) frames.back().elements++;
}

inline std::string placeOf(const std::vector<Frame>& frames) {
    std::string place;
    for (const Frame& f : frames) {
        if (f.array) {
            place += '[';
            place += std::to_string(f.elements - 1);
            place += ']';
        } else {
            if (!place.empty()) place += ".";
            place += f.key;
        }
    }
    return place;
}

}  // namespace json_depth_detail

// Parses text into *out. On tooDeep, *place is the path of the first object or array that would nest deeper than
// the bound, such as "script[0].x[0][0]" (empty for the outermost document itself). On duplicateKey, *place is the
// path of the key given a second time in its object, such as "scsiPorts" or "ataDisks.a.serial".
inline JsonParseResult parseJsonBounded(const std::string& text, nlohmann::json* out, std::string* place) {
    using nlohmann::json;
    using namespace json_depth_detail;
    std::vector<Frame> frames;
    auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                beginElement(frames);
                if (depth >= kJsonMaxNesting) throw TooDeep{};
                frames.push_back(Frame{event == json::parse_event_t::array_start, 0, std::string(), {}});
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!frames.empty()) frames.pop_back();
                break;
            case json::parse_event_t::key:
                if (!frames.empty()) {
                    // A key given twice would silently lose the first value: refused with its place.
                    Frame& f = frames.back();
                    f.key = parsed.is_string() ? parsed.get<std::string>() : "";
                    for (const std::string& k : f.keys)
                        if (k == f.key) throw DuplicateKey{};
                    f.keys.push_back(f.key);
                }
                break;
            case json::parse_event_t::value: beginElement(frames); break;
        }
        return true;
    };
    try {
        *out = json::parse(text, watch, false);
    } catch (const TooDeep&) {
        if (place) *place = placeOf(frames);
        *out = json();
        return JsonParseResult::tooDeep;
    } catch (const DuplicateKey&) {
        if (place) *place = placeOf(frames);
        *out = json();
        return JsonParseResult::duplicateKey;
    }
    return out->is_discarded() ? JsonParseResult::notJson : JsonParseResult::ok;
}

// The refusal's words, for a document named where: "where: duplicate key at scsiPorts".
inline std::string jsonDuplicateKeyMessage(const std::string& where, const std::string& place) {
    return where + ": duplicate key at " + place;
}

// The refusal's words, for a document named where: "where: nesting deeper than 64 levels at script[0].x".
inline std::string jsonTooDeepMessage(const std::string& where, const std::string& place) {
    std::string message = where + ": nesting deeper than " + std::to_string(kJsonMaxNesting) + " levels";
    if (!place.empty()) message += " at " + place;
    return message;
}
