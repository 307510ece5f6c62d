#include "dataset/published_input.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "dataset/json_text.h"
#include "dataset/publication_time.h"
#include "machine/hex_text.h"

using nlohmann::json;

namespace {

bool fail(std::string* error, const std::string& place, const std::string& what) {
    *error = place + ": " + what;
    return false;
}

bool parseHex(const std::string& text, std::vector<BYTE>* bytes) {
    char bad = 0;
    return parseHexBytes(text, bytes, &bad);
}

bool parseType(const json& value, DWORD* type) {
    if (value.is_number_unsigned()) {
        *type = value.get<DWORD>();
        return true;
    }
    if (!value.is_string()) return false;
    std::string name = value.get<std::string>();
    for (DWORD t = 0; t <= 11; ++t)
        if (registryTypeName(t) == name) {
            *type = t;
            return true;
        }
    if (name.rfind("type ", 0) == 0) {
        try {
            *type = static_cast<DWORD>(std::stoul(name.substr(5)));
            return true;
        } catch (...) {
            return false;
        }
    }
    return false;
}

// A time a document gives as seconds since 1970: 0 when absent or null, false when it is something else.
bool savedTime(const json& object, const char* name, uint64_t* ticks) {
    *ticks = 0;
    if (!object.contains(name) || object[name].is_null()) return true;
    if (!object[name].is_number()) return false;
    *ticks = fileTimeFromSeconds(object[name].get<double>());
    return true;
}

}  // namespace

bool readPublishedJson(const std::string& text, std::vector<RegistryKeyCopy>* keys, LONG* result, std::string* error,
                       uint64_t* readTime) {
    json doc;
    if (!parseJsonText(text, "input", &doc, error)) return false;
    const json* published = &doc;
    std::string place = "input";
    if (doc.is_object() && doc.contains("published")) {
        published = &doc["published"];
        place = "published";
    }
    if (!published->is_object() || !published->contains("keys") || !(*published)["keys"].is_array())
        return fail(error, place, "expected an object with \"keys\"");
    *result = 0;
    if (published->contains("result") && (*published)["result"].is_number_integer())
        *result = (*published)["result"].get<LONG>();
    uint64_t read = 0;
    if (!savedTime(*published, "readTimeSeconds", &read))
        return fail(error, place + ".readTimeSeconds", "expected seconds since 1970 or null");
    if (readTime != nullptr) *readTime = read;
    const json& list = (*published)["keys"];
    for (size_t i = 0; i < list.size(); ++i) {
        std::string keyPlace = place + ".keys[" + std::to_string(i) + "]";
        const json& k = list[i];
        if (!k.is_object() || !k.contains("key") || !k["key"].is_string())
            return fail(error, keyPlace + ".key", "expected a string");
        RegistryKeyCopy copy;
        copy.path = k["key"].get<std::string>();
        if (copy.path.rfind("HKLM\\", 0) == 0) copy.path = copy.path.substr(5);
        if (k.contains("volatile") && k["volatile"].is_boolean()) {
            copy.volatileKey = k["volatile"].get<bool>();
            copy.volatilityKnown = true;
        }
        if (!savedTime(k, "lastWriteSeconds", &copy.lastWrite))
            return fail(error, keyPlace + ".lastWriteSeconds", "expected seconds since 1970 or null");
        if (!k.contains("values") || !k["values"].is_array())
            return fail(error, keyPlace + ".values", "expected an array");
        for (size_t j = 0; j < k["values"].size(); ++j) {
            std::string valuePlace = keyPlace + ".values[" + std::to_string(j) + "]";
            const json& v = k["values"][j];
            if (!v.is_object() || !v.contains("name") || !v["name"].is_string())
                return fail(error, valuePlace + ".name", "expected a string");
            RegistryValueCopy value;
            value.name = v["name"].get<std::string>();
            value.type = REG_BINARY;
            if (v.contains("type") && !parseType(v["type"], &value.type))
                return fail(error, valuePlace + ".type", "expected a registry type name or number");
            if (!v.contains("hex") || !v["hex"].is_string() || !parseHex(v["hex"].get<std::string>(), &value.data))
                return fail(error, valuePlace + ".hex", "expected an even number of hex digits");
            copy.values.push_back(std::move(value));
        }
        keys->push_back(std::move(copy));
    }
    return true;
}

SubServiceState savedSubServiceState(const std::string& text) {
    json doc;
    std::string error;
    if (!parseJsonText(text, "input", &doc, &error)) return SubServiceState::Unknown;
    if (!doc.is_object()) return SubServiceState::Unknown;
    // A vlmide-sim document says it after each step; the data set it ends with is read after the last one.
    const json* holder = &doc;
    if (!doc.contains("subService") && doc.contains("steps") && doc["steps"].is_array() && !doc["steps"].empty())
        holder = &doc["steps"].back();
    if (!holder->is_object() || !holder->contains("subService") || !(*holder)["subService"].is_object())
        return SubServiceState::Unknown;
    const json& s = (*holder)["subService"];
    if (!s.contains("running") || !s["running"].is_boolean()) return SubServiceState::Unknown;
    return s["running"].get<bool>() ? SubServiceState::Running : SubServiceState::NotRunning;
}

bool savedWorkerStatus(const std::string& text, WorkerStatusCopy* copy, std::string* error) {
    *copy = WorkerStatusCopy{};
    json doc;
    if (!parseJsonText(text, "input", &doc, error)) return false;
    if (!doc.is_object()) return true;
    const json* holder = &doc;
    if (!doc.contains("workerStatus") && doc.contains("steps") && doc["steps"].is_array() && !doc["steps"].empty())
        holder = &doc["steps"].back();
    if (!holder->is_object() || !holder->contains("workerStatus") || (*holder)["workerStatus"].is_null()) return true;
    const json& s = (*holder)["workerStatus"];
    if (!s.is_object()) return fail(error, "workerStatus", "expected an object");
    if (!savedTime(s, "readTimeSeconds", &copy->readTime))
        return fail(error, "workerStatus.readTimeSeconds", "expected seconds since 1970 or null");
    if (!s.contains("present") || !s["present"].is_boolean())
        return fail(error, "workerStatus.present", "expected true or false");
    copy->present = s["present"].get<bool>();
    if (!copy->present) return true;
    copy->type = REG_BINARY;
    if (s.contains("type") && !parseType(s["type"], &copy->type))
        return fail(error, "workerStatus.type", "expected a registry type name or number");
    if (!s.contains("hex") || !s["hex"].is_string() || !parseHex(s["hex"].get<std::string>(), &copy->data))
        return fail(error, "workerStatus.hex", "expected an even number of hex digits");
    return true;
}
