#include "dataset/json_text.h"

#include "machine/bounded_file.h"
#include "machine/json_depth.h"

namespace {

// Reads nothing into a tree: it only keeps where the parser stopped, so that text of any depth is safe to read.
struct ErrorPlace : nlohmann::json_sax<nlohmann::json> {
    size_t byte = 0;
    std::string what;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) override {
        byte = position;
        what = e.what();
        return false;
    }
};

}  // namespace

bool parseJsonText(const std::string& text, const std::string& where, nlohmann::json* document, std::string* error) {
    std::string deepAt;
    JsonParseResult parsed = parseJsonBounded(text, document, &deepAt);
    if (parsed == JsonParseResult::ok) return true;
    if (parsed == JsonParseResult::tooDeep) {
        *error = jsonTooDeepMessage(where, deepAt);
        return false;
    }
    if (parsed == JsonParseResult::duplicateKey) {
        *error = jsonDuplicateKeyMessage(where, deepAt);
        return false;
    }
    ErrorPlace place;
    nlohmann::json::sax_parse(text, &place);
    // The position counts from 1 and points at the character that could not be read (one past the end for an
    // ending that came too soon).
    size_t end = place.byte == 0 ? 0 : std::min<size_t>(place.byte - 1, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error ...": the words after the
    // library's own place.
    std::string why = place.what;
    size_t colon = why.find(": ");
    if (colon != std::string::npos) why = why.substr(colon + 2);
    *error = where + ": not JSON: line " + std::to_string(line) + ", column " + std::to_string(column) +
             (why.empty() ? "" : ": " + why);
    return false;
}

bool readDocumentFile(const std::string& path, std::string* text, std::string* why) {
    return simReadBoundedFile(path, kSimDocumentMaxBytes, text, why, false);
}
