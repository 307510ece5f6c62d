#include "views/capture_check.h"

#include "dataset/dataset_decode.h"
#include "dataset/record_layouts.h"
#include "views/dataset_text.h"

namespace {

// The key below the published root, as the layouts know it ("" for the root, "AtaDisk").
std::string checkSubkeyOf(const std::string& path) {
    std::string root = kPublishedRootPath;
    if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return path;
    std::string rest = path.substr(root.size());
    return rest.empty() ? rest : rest.substr(1);
}

std::string checkWholeValue(uint64_t type, const std::vector<uint8_t>& bytes) {
    return registryTypeName(DWORD(type)) + " " + (bytes.empty() ? "(empty)" : hexBytes(bytes, " "));
}

// A value only one side has, in a few words: the text fields that say what it is, else its bytes.
std::string checkValueSummary(const std::string& subkey, const std::string& name, uint64_t type,
                              const std::vector<uint8_t>& bytes) {
    DecodedValue v = decodeValue(subkey, name, DWORD(type), bytes);
    std::string text;
    if (v.decoded())
        for (const char* field : {"model", "serialNumber", "osDiskName"}) {
            const DecodedField* f = v.field(field);
            if (f && !f->text.empty()) text += (text.empty() ? "" : ", ") + std::string(field) + " " + fieldCell(*f);
        }
    return text.empty() ? checkWholeValue(type, bytes) : text;
}

}  // namespace

std::vector<std::string> describeCapturedDifference(const CapturedDifference& d) {
    using What = CapturedDifference::What;
    std::string head = d.when + ": " + d.path + ": ";
    switch (d.what) {
        case What::Unreadable: return {d.when + ": the capture's data set is not a list of keys"};
        case What::KeyMissing: return {head + "the key is in the capture, not in the replay"};
        case What::KeyExtra: return {head + "the key is in the replay, not in the capture"};
        case What::ValueMissing:
            return {head + d.name + " is in the capture (" +
                    checkValueSummary(checkSubkeyOf(d.path), d.name, d.captureType, d.capture) + "), not in the replay"};
        case What::ValueExtra:
            return {head + d.name + " is in the replay (" +
                    checkValueSummary(checkSubkeyOf(d.path), d.name, d.replayType, d.replay) + "), not in the capture"};
        case What::Type:
            return {head + d.name + ": the replay " + checkWholeValue(d.replayType, d.replay) + ", the capture " +
                    checkWholeValue(d.captureType, d.capture)};
        case What::Bytes: break;
    }
    std::string subkey = checkSubkeyOf(d.path);
    DecodedValue replay = decodeValue(subkey, d.name, DWORD(d.replayType), d.replay);
    DecodedValue capture = decodeValue(subkey, d.name, DWORD(d.captureType), d.capture);
    if (!replay.decoded() || !capture.decoded() || replay.layout != capture.layout)
        return {head + d.name + ": the replay " + checkWholeValue(d.replayType, d.replay) + ", the capture " +
                checkWholeValue(d.captureType, d.capture)};
    std::vector<std::string> lines;
    for (size_t i = 0; i < replay.fields.size() && i < capture.fields.size(); ++i) {
        if (replay.fields[i].raw == capture.fields[i].raw) continue;
        std::string now = fieldCell(replay.fields[i]), was = fieldCell(capture.fields[i]);
        // Bytes that read alike (after a text's terminator) are shown as bytes.
        if (now == was) {
            now = hexBytes(replay.fields[i].raw, " ");
            was = hexBytes(capture.fields[i].raw, " ");
        }
        lines.push_back(head + d.name + "." + replay.fields[i].layout->name + ": the replay " + now +
                        ", the capture " + was);
    }
    // Bytes outside every field (a layout's padding) are still a difference.
    if (lines.empty())
        lines.push_back(head + d.name + ": the replay " + checkWholeValue(d.replayType, d.replay) + ", the capture " +
                        checkWholeValue(d.captureType, d.capture));
    return lines;
}
