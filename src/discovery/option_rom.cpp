#include "discovery/option_rom.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "device/device_handle.h"
#include "discovery/xide_controller_identity.h"
#include "platform/vlstrutl.h"

namespace {

constexpr DWORD kUnknown = 0xFFFFFFFFu;
constexpr BYTE kRomHeader0 = 0x55;
constexpr BYTE kRomHeader1 = 0xAA;
constexpr DWORD kRomLengthByte = 2;  // the ROM's length in 512-byte units
constexpr DWORD kRomBlockSize = 512;
constexpr DWORD kRomSignatureOffset = 6;
// The version text runs up to its NUL, but some BIOSes end it with a carriage return and go on with further text:
// 13 bytes hold the longest version these BIOSes print.
constexpr DWORD kRomVersionMaxLength = 13;

char lowerAscii(BYTE c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); }
char upperAscii(BYTE c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : char(c); }

bool equalIgnoringCase(const BYTE* bytes, const char* text, DWORD length) {
    for (DWORD i = 0; i < length; ++i)
        if (lowerAscii(bytes[i]) != lowerAscii(BYTE(text[i]))) return false;
    return true;
}

}  // namespace

int32_t findAfter(const BYTE* buffer, DWORD bound, DWORD windowSize, const char* text) {
    const DWORD length = DWORD(std::strlen(text));
    if (bound > windowSize) bound = windowSize;
    if (bound == 0 || length > windowSize) return -1;
    // The last start whose comparison stays inside the window, and below the bound.
    DWORD last = windowSize - length;
    if (last > bound - 1) last = bound - 1;
    DWORD start = 0;
#if defined(__SSE2__)
    // Sixteen starts at a time: a start is a candidate only when the bytes at three places of the text (its first
    // two and its last) match, case ignored; only candidates are compared whole, in order, so the first match is
    // the one the byte-by-byte search would find. Every load stays below start + 15 + length <= windowSize.
    if (length >= 3) {
        const DWORD places[3] = {0, 1, length - 1};
        __m128i lower[3], upper[3];
        for (int k = 0; k < 3; ++k) {
            const BYTE c = BYTE(text[places[k]]);
            lower[k] = _mm_set1_epi8(char(lowerAscii(c)));
            upper[k] = _mm_set1_epi8(char(upperAscii(c)));
        }
        for (; start + 15 <= last; start += 16) {
            int candidates = 0xFFFF;
            for (int k = 0; k < 3 && candidates != 0; ++k) {
                const __m128i bytes =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + start + places[k]));
                candidates &= _mm_movemask_epi8(
                    _mm_or_si128(_mm_cmpeq_epi8(bytes, lower[k]), _mm_cmpeq_epi8(bytes, upper[k])));
            }
            while (candidates != 0) {
                const DWORD at = start + DWORD(__builtin_ctz(unsigned(candidates)));
                if (equalIgnoringCase(buffer + at, text, length)) return int32_t(at + length);
                candidates &= candidates - 1;
            }
        }
    }
#endif
    for (; start <= last; ++start)
        if (equalIgnoringCase(buffer + start, text, length)) return int32_t(start + length);
    return -1;
}

DWORD checkRomWindow(const BYTE* window, DWORD windowSize, char* field, DWORD fieldSize, DWORD pciId) {
    const XideRomTexts& texts = xideRomTexts(pciId);
    std::memset(field, 0, fieldSize);
    if (windowSize < kRomSignatureOffset || window[0] != kRomHeader0 || window[1] != kRomHeader1) return kUnknown;
    DWORD signatureLength = DWORD(std::strlen(texts.signature));
    if (signatureLength > windowSize - kRomSignatureOffset ||
        !equalIgnoringCase(window + kRomSignatureOffset, texts.signature, signatureLength))
        return kUnknown;
    DWORD bound = DWORD(window[kRomLengthByte]) * kRomBlockSize;
    if (bound > windowSize) bound = windowSize;
    int32_t position = findAfter(window, bound, windowSize, texts.marker);
    if (position < 0) return kUnknown;
    // Line-end characters are copied as they stand; the field always keeps its terminating NUL.
    DWORD limit = kRomVersionMaxLength;
    if (fieldSize == 0) return 0;
    if (limit > fieldSize - 1) limit = fieldSize - 1;
    for (DWORD i = 0; i < limit && DWORD(position) + i < windowSize; ++i) {
        BYTE c = window[position + i];
        if (c == 0) break;
        field[i] = char(c);
    }
    return 0;
}

DWORD scanOptionRom(DWORD fieldSize, char* field, DWORD pciId) {
    BYTE* window = nullptr;
    if (allocZeroed(kRomWindowSize, reinterpret_cast<void**>(&window)) != 0) return kUnknown;
    DWORD result = kUnknown;
    for (DWORD address = kRomAreaStart; address < kRomAreaEnd; address += kRomStep) {
        std::memset(window, 0, kRomWindowSize);
        result = ReadPhysMem(address, kRomWindowSize, window);
        if (result != 0) continue;  // this address cannot be read; the next one may
        result = checkRomWindow(window, kRomWindowSize, field, fieldSize, pciId);
        if (result == 0) break;
    }
    release(window);
    return result;
}
