#include "dataset/ata_string.h"

#include <cstring>

void ataString(char* destination, const BYTE* source, unsigned length) {
    for (unsigned i = 0; i + 1 < length; i += 2) {
        destination[i] = static_cast<char>(source[i + 1]);
        destination[i + 1] = static_cast<char>(source[i]);
    }
    // Only blanks are trimmed: a device that pads with NUL bytes keeps them, as the agent's readers expect.
    unsigned start = 0;
    while (start < length && destination[start] == ' ') ++start;
    unsigned end = length;
    while (end > start && destination[end - 1] == ' ') --end;
    unsigned kept = end - start;
    if (start != 0 && kept != 0) std::memmove(destination, destination + start, kept);
    destination[kept] = '\0';
}

char* trimTrailingBlanks(char* text) {
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
    return text;
}
