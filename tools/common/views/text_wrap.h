// Text for a terminal within a width: words carried to the next line, which is indented, so that a help screen
// or a long line of a run reads in a window of that width. A word longer than a line stays whole.
#pragma once

#include <string>

// Lines of at most width columns; every line after the first starts with indent spaces.
std::string wrapText(const std::string& text, size_t width, size_t indent);
