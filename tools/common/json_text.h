// JSON text as the tools read it (machine files, scripts, saved documents): a text that is not JSON is refused
// with the line and column where it stops being JSON, so that a person finds the mistake in the file.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// True with the document; false with "not JSON: line 3, column 7: <what the parser expected>".
bool parseJsonText(const std::string& text, nlohmann::json* document, std::string* error);
