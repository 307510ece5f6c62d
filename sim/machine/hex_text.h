// Hex text, as machine files, scripts and saved data sets write bytes and numbers ("55 AA 01", "0x1F"): the one
// parser of it, shared by the simulator and the tools (header-only, as json_depth.h).
#pragma once

#include <charconv>
#include <cstdint>
#include <string_view>
#include <vector>

inline bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A number of 1 to 16 hex digits, nothing else (no prefix, no blank).
inline bool parseHexNumber(std::string_view digits, uint64_t* out) {
    if (digits.empty() || digits.size() > 16) return false;
    const char* end = digits.data() + digits.size();
    auto [at, problem] = std::from_chars(digits.data(), end, *out, 16);
    return problem == std::errc() && at == end;
}

// Bytes from pairs of hex digits; blanks (space, tab, line ends) between them are skipped. On a mistake false, with
// *bad the first character that is neither a hex digit nor a blank, or 0 when the digits are odd in number.
inline bool parseHexBytes(std::string_view text, std::vector<uint8_t>* out, char* bad) {
    std::vector<char> digits;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (!isHexDigit(c)) {
            *bad = c;
            return false;
        }
        digits.push_back(c);
    }
    if (digits.size() % 2) {
        *bad = 0;
        return false;
    }
    out->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        uint8_t byte = 0;
        std::from_chars(digits.data() + i, digits.data() + i + 2, byte, 16);
        out->push_back(byte);
    }
    return true;
}
