// JSON text as the tools read it (machine files, scripts, saved documents): nesting bounded as json_depth.h
// bounds it, and a text that is not JSON refused with the line and column where it stops being JSON, so that a
// person finds the mistake in the file.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

// True with the document; false with "<where>: not JSON: line 3, column 7: <what the parser expected>" or
// "<where>: nesting deeper than 64 levels at ...".
bool parseJsonText(const std::string& text, const std::string& where, nlohmann::json* document, std::string* error);

// Reads a document the tools were given by path (a machine file, a --script, an --input): a regular file of at
// most 64 MiB. False with *why: "a directory, not a file", "not a regular file", "cannot read (no such file)",
// "larger than the 67108864 bytes the field can use".
bool readDocumentFile(const std::string& path, std::string* text, std::string* why);
