#include "views/dataset_diff.h"

#include <map>

#include "dataset/registry_tree.h"
#include "platform/windows_words.h"
#include "views/dataset_text.h"

namespace {

// By name: the data set's value names are its own in every key (a value outside it is named with its key).
std::map<std::string, const DecodedValue*> valuesOf(const DecodedDataSet& set) {
    std::map<std::string, const DecodedValue*> values;
    for (const DecodedKey& k : set.keys)
        for (const DecodedValue& v : k.values)
            values[v.layout != nullptr || v.subkey.empty() ? v.name : v.subkey + "\\" + v.name] = &v;
    return values;
}

// How a value reads in one line: its text fields that say what it is, else its size.
std::string summary(const DecodedValue& v) {
    if (!v.decoded()) return std::to_string(v.data.size()) + " bytes, " + v.problem;
    std::string text;
    for (const char* name : {"model", "serialNumber", "osDiskName"}) {
        const DecodedField* f = v.field(name);
        if (f == nullptr || f->text.empty()) continue;
        text += (text.empty() ? "" : " ") + printableText(f->text);
    }
    return text;
}

std::string whole(const DecodedValue& v) {
    if (!v.decoded()) return registryTypeName(v.type) + " " + (v.data.empty() ? "(empty)" : hexBytes(v.data, " "));
    return summary(v);
}

}  // namespace

std::vector<std::string> dataSetChanges(const DecodedDataSet& before, const DecodedDataSet& after) {
    std::vector<std::string> changes;
    if ((before.result == ERROR_SUCCESS) != (after.result == ERROR_SUCCESS)) {
        changes.push_back(after.result == ERROR_SUCCESS
                              ? std::string("data set: published")
                              : "data set: no longer present (" + windowsErrorText(uint32_t(after.result)) + ")");
    }
    std::map<std::string, const DecodedValue*> old = valuesOf(before);
    std::map<std::string, const DecodedValue*> now = valuesOf(after);
    for (const auto& [name, v] : old)
        if (now.find(name) == now.end()) changes.push_back(name + ": removed");
    for (const auto& [name, v] : now) {
        auto found = old.find(name);
        if (found == old.end()) {
            std::string text = summary(*v);
            changes.push_back(name + ": added" + (text.empty() ? "" : " (" + text + ")"));
            continue;
        }
        const DecodedValue& was = *found->second;
        if (was.type == v->type && was.data == v->data) continue;
        if (!was.decoded() || !v->decoded() || was.layout != v->layout) {
            changes.push_back(name + ": " + whole(was) + " -> " + whole(*v));
            continue;
        }
        for (size_t i = 0; i < v->fields.size() && i < was.fields.size(); ++i) {
            if (v->fields[i].raw == was.fields[i].raw) continue;
            changes.push_back(name + "." + v->fields[i].layout->name + ": " + fieldCell(was.fields[i]) + " -> " +
                              fieldCell(v->fields[i]));
        }
    }
    return changes;
}
