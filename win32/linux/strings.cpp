// lstrcmpiA: case-insensitive comparison returning -1, 0 or 1 as Windows does.
#include "vlwin32.h"

namespace {
// Lower-case folding rather than upper-case: Windows' word sort puts punctuation such as '_' before letters, and
// folding to lower case keeps that order for ASCII.
unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }
}  // namespace

extern "C" int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) {
    const unsigned char* x = reinterpret_cast<const unsigned char*>(a != nullptr ? a : "");
    const unsigned char* y = reinterpret_cast<const unsigned char*>(b != nullptr ? b : "");
    for (;; ++x, ++y) {
        unsigned char cx = fold(*x);
        unsigned char cy = fold(*y);
        if (cx != cy) {
            return cx < cy ? -1 : 1;
        }
        if (cx == 0) {
            return 0;
        }
    }
}
