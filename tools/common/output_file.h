// Writing a tool's output file as a whole (vlmide-dump --output, vlmide-capture -o): the text goes into a
// temporary file of its own beside the target, made new (never an existing file or a link someone planted there),
// which then replaces the target in one rename.
#pragma once

#include <string>

// Writes text to path; false with *error set when it could not (no temporary file is left behind then).
bool writeReplacing(const std::string& path, const std::string& text, std::string* error);
