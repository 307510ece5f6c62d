#include "discovery/option_rom.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "device/device_handle.h"
#include "discovery/xide_rom_texts.h"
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

bool equalIgnoringCase(const BYTE* bytes, const char* text, DWORD length) {
    for (DWORD i = 0; i < length; ++i)
        if (lowerAscii(bytes[i]) != lowerAscii(BYTE(text[i]))) return false;
    return true;
}

#if defined(__x86_64__)
// The marker's search tries many starts at once: a start is a candidate only when the text's first and last bytes
// match the window's there once bit 5 is set in both, which every case of a letter passes (and a few other bytes,
// which the whole comparison then refuses). Candidates are compared whole in order, so the first match is the one
// trying every start would find. A block reads up to start + width - 1 + length - 1, which stays inside the window
// while start + width - 1 <= last. Returns the start the blocks stopped at; *found the match, if one was found.
DWORD searchBlocks16(const BYTE* buffer, DWORD start, DWORD last, const char* text, DWORD length, int32_t* found) {
    const __m128i bit5 = _mm_set1_epi8(0x20);
    const __m128i first = _mm_set1_epi8(char(BYTE(text[0]) | 0x20));
    const __m128i final = _mm_set1_epi8(char(BYTE(text[length - 1]) | 0x20));
    for (; start + 15 <= last; start += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + start));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + start + length - 1));
        unsigned candidates = unsigned(_mm_movemask_epi8(_mm_and_si128(
            _mm_cmpeq_epi8(_mm_or_si128(a, bit5), first), _mm_cmpeq_epi8(_mm_or_si128(b, bit5), final))));
        while (candidates != 0) {
            const DWORD at = start + DWORD(__builtin_ctz(candidates));
            if (equalIgnoringCase(buffer + at, text, length)) {
                *found = int32_t(at + length);
                return start;
            }
            candidates &= candidates - 1;
        }
    }
    return start;
}

__attribute__((target("avx2"))) DWORD searchBlocks32(const BYTE* buffer, DWORD start, DWORD last, const char* text,
                                                     DWORD length, int32_t* found) {
    const __m256i bit5 = _mm256_set1_epi8(0x20);
    const __m256i first = _mm256_set1_epi8(char(BYTE(text[0]) | 0x20));
    const __m256i final = _mm256_set1_epi8(char(BYTE(text[length - 1]) | 0x20));
    for (; start + 31 <= last; start += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + start));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + start + length - 1));
        unsigned candidates = unsigned(_mm256_movemask_epi8(_mm256_and_si256(
            _mm256_cmpeq_epi8(_mm256_or_si256(a, bit5), first), _mm256_cmpeq_epi8(_mm256_or_si256(b, bit5), final))));
        while (candidates != 0) {
            const DWORD at = start + DWORD(__builtin_ctz(candidates));
            if (equalIgnoringCase(buffer + at, text, length)) {
                *found = int32_t(at + length);
                return start;
            }
            candidates &= candidates - 1;
        }
    }
    return start;
}
#endif

}  // namespace

RomSearchWidth romSearchWidest() {
#if defined(__x86_64__)
    // Asked once; the processor's features are read afresh rather than trusting that the runtime's constructor ran.
    static const RomSearchWidth widest = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") ? RomSearchWidth::avx2 : RomSearchWidth::sse2;
    }();
    return widest;
#else
    return RomSearchWidth::bytes;
#endif
}

int32_t findAfterUsing(RomSearchWidth width, const BYTE* buffer, DWORD bound, DWORD windowSize, const char* text) {
    const DWORD length = DWORD(std::strlen(text));
    if (bound > windowSize) bound = windowSize;
    if (bound == 0 || length > windowSize) return -1;
    // The last start whose comparison stays inside the window, and below the bound.
    DWORD last = windowSize - length;
    if (last > bound - 1) last = bound - 1;
    DWORD start = 0;
#if defined(__x86_64__)
    if (length >= 2 && width != RomSearchWidth::bytes) {
        int32_t found = -1;
        if (width == RomSearchWidth::avx2) start = searchBlocks32(buffer, start, last, text, length, &found);
        if (found < 0) start = searchBlocks16(buffer, start, last, text, length, &found);
        if (found >= 0) return found;
    }
#endif
    for (; start <= last; ++start)
        if (equalIgnoringCase(buffer + start, text, length)) return int32_t(start + length);
    return -1;
}

int32_t findAfter(const BYTE* buffer, DWORD bound, DWORD windowSize, const char* text) {
    return findAfterUsing(romSearchWidest(), buffer, bound, windowSize, text);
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
