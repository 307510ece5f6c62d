#include "json_text.h"

bool parseJsonText(const std::string& text, nlohmann::json* document, std::string* error) {
    try {
        *document = nlohmann::json::parse(text);
        return true;
    } catch (const nlohmann::json::parse_error& e) {
        // e.byte counts from 1 and points at the character that could not be read (one past the end for an
        // ending that came too soon).
        size_t end = e.byte == 0 ? 0 : std::min<size_t>(e.byte - 1, text.size());
        size_t line = 1, column = 1;
        for (size_t i = 0; i < end; ++i) {
            if (text[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        std::string why = e.what();
        size_t colon = why.find(": ");
        if (colon != std::string::npos) why = why.substr(colon + 2);
        *error = "not JSON: line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + why;
        return false;
    }
}
