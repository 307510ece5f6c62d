#include "discovery/option_rom.h"

#include <atomic>
#include <cstdint>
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

// A whole comparison of a candidate start, counting the bytes it compared (up to and including the first that
// differs).
bool romEqualCounting(const BYTE* bytes, const char* text, DWORD length, DWORD* compared) {
    for (DWORD i = 0; i < length; ++i)
        if (lowerAscii(bytes[i]) != lowerAscii(BYTE(text[i]))) {
            *compared += i + 1;
            return false;
        }
    *compared += length;
    return true;
}

// The search that reads every byte from `start` to the last start's last byte once, going back in the text (never
// in the window) on a mismatch: Knuth-Morris-Pratt over bytes folded to lower case. Its first match ends first, and
// so starts first: it is the match trying every start finds.
int32_t romSearchLinear(const BYTE* buffer, DWORD start, DWORD last, const char* text, DWORD length) {
    if (start > last) return -1;
    if (length > kRomLinearTextMost) {
        for (; start <= last; ++start)
            if (equalIgnoringCase(buffer + start, text, length)) return int32_t(start + length);
        return -1;
    }
    char folded[kRomLinearTextMost];
    // fallback[k]: how much of the text still matches when the byte after k matched bytes differs.
    uint16_t fallback[kRomLinearTextMost + 1];
    for (DWORD i = 0; i < length; ++i) folded[i] = lowerAscii(BYTE(text[i]));
    fallback[0] = 0;
    fallback[1] = 0;
    DWORD k = 0;
    for (DWORD i = 1; i < length; ++i) {
        while (k > 0 && folded[i] != folded[k]) k = fallback[k];
        if (folded[i] == folded[k]) ++k;
        fallback[i + 1] = uint16_t(k);
    }
    DWORD matched = 0;
    const DWORD end = last + length;  // one past the last byte a start up to `last` compares
    for (DWORD i = start; i < end; ++i) {
        const char c = lowerAscii(buffer[i]);
        while (matched > 0 && c != folded[matched]) matched = fallback[matched];
        if (c == folded[matched]) ++matched;
        if (matched == length) return int32_t(i + 1);
    }
    return -1;
}

// The candidates' search, shared by the widths: the whole comparisons made so far, and how it ended.
struct RomCandidateSearch {
    const BYTE* buffer;
    const char* text;
    DWORD length;
    DWORD from;
    DWORD compared = 0;
    int32_t found = -1;
    // Set when the comparisons cost more than the starts they came from: the linear search goes on from here.
    bool linear = false;
    DWORD linearFrom = 0;
};

// Bytes a window of candidates may cost in whole comparisons beyond one per start passed before the search turns
// linear: a few near misses of a real ROM's text never turn it.
constexpr DWORD kRomComparisonSlack = 256;

// Compares a block's candidates (bit i: the start `start + i`) whole, in order. true when the block ended the
// search: a match, or the comparisons' cost turned it linear.
bool romCompareCandidates(RomCandidateSearch* s, DWORD start, unsigned candidates) {
    while (candidates != 0) {
        const DWORD at = start + DWORD(__builtin_ctz(candidates));
        if (romEqualCounting(s->buffer + at, s->text, s->length, &s->compared)) {
            s->found = int32_t(at + s->length);
            return true;
        }
        if (s->compared > at - s->from + kRomComparisonSlack + s->length) {
            s->linear = true;
            s->linearFrom = at + 1;
            return true;
        }
        candidates &= candidates - 1;
    }
    return false;
}

// A filter byte of the text: a letter matches in either case (bit 5 set in both, which no other byte pair shares
// with a letter), any other byte only itself.
BYTE romFoldMask(char c) {
    const char lower = lowerAscii(BYTE(c));
    return (lower >= 'a' && lower <= 'z') ? BYTE(0x20) : BYTE(0);
}

#if defined(__x86_64__)
// Many starts at once: a start is a candidate only when the text's first, second and last bytes match the window's
// there. A block reads up to start + width - 1 + length - 1, which stays inside the window while
// start + width - 1 <= last. Returns the start the blocks stopped at.
DWORD romSearchBlocks16(RomCandidateSearch* s, DWORD start, DWORD last) {
    const BYTE* buffer = s->buffer;
    const DWORD length = s->length;
    const BYTE m0 = romFoldMask(s->text[0]), m1 = romFoldMask(s->text[1]), mz = romFoldMask(s->text[length - 1]);
    const __m128i fold0 = _mm_set1_epi8(char(m0)), fold1 = _mm_set1_epi8(char(m1)), foldz = _mm_set1_epi8(char(mz));
    const __m128i first = _mm_set1_epi8(char(BYTE(s->text[0]) | m0));
    const __m128i second = _mm_set1_epi8(char(BYTE(s->text[1]) | m1));
    const __m128i final = _mm_set1_epi8(char(BYTE(s->text[length - 1]) | mz));
    for (; start + 15 <= last; start += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + start));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + start + 1));
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buffer + start + length - 1));
        const __m128i hits = _mm_and_si128(
            _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, fold0), first), _mm_cmpeq_epi8(_mm_or_si128(b, fold1), second)),
            _mm_cmpeq_epi8(_mm_or_si128(z, foldz), final));
        const unsigned candidates = unsigned(_mm_movemask_epi8(hits));
        if (candidates != 0 && romCompareCandidates(s, start, candidates)) return start;
    }
    return start;
}

__attribute__((target("avx2"))) DWORD romSearchBlocks32(RomCandidateSearch* s, DWORD start, DWORD last) {
    const BYTE* buffer = s->buffer;
    const DWORD length = s->length;
    const BYTE m0 = romFoldMask(s->text[0]), m1 = romFoldMask(s->text[1]), mz = romFoldMask(s->text[length - 1]);
    const __m256i fold0 = _mm256_set1_epi8(char(m0)), fold1 = _mm256_set1_epi8(char(m1));
    const __m256i foldz = _mm256_set1_epi8(char(mz));
    const __m256i first = _mm256_set1_epi8(char(BYTE(s->text[0]) | m0));
    const __m256i second = _mm256_set1_epi8(char(BYTE(s->text[1]) | m1));
    const __m256i final = _mm256_set1_epi8(char(BYTE(s->text[length - 1]) | mz));
    for (; start + 31 <= last; start += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + start));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + start + 1));
        const __m256i z = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buffer + start + length - 1));
        const __m256i hits = _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, fold0), first),
                                                               _mm256_cmpeq_epi8(_mm256_or_si256(b, fold1), second)),
                                              _mm256_cmpeq_epi8(_mm256_or_si256(z, foldz), final));
        const unsigned candidates = unsigned(_mm256_movemask_epi8(hits));
        if (candidates != 0 && romCompareCandidates(s, start, candidates)) return start;
    }
    return start;
}
#endif

std::atomic<int> g_romSearchWidthLimit{int(RomSearchWidth::avx2)};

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

RomSearchWidth romSearchWidth() {
    const int limit = g_romSearchWidthLimit.load(std::memory_order_relaxed);
    const RomSearchWidth widest = romSearchWidest();
    return int(widest) <= limit ? widest : RomSearchWidth(limit);
}

void romSearchLimitWidth(RomSearchWidth width) { g_romSearchWidthLimit.store(int(width)); }

int32_t findAfterFrom(RomSearchWidth width, const BYTE* buffer, DWORD from, DWORD bound, DWORD windowSize,
                      const char* text) {
    const DWORD length = DWORD(std::strlen(text));
    if (bound > windowSize) bound = windowSize;
    if (bound == 0 || length > windowSize || length == 0) return length == 0 && from < bound ? int32_t(from) : -1;
    // The last start whose comparison stays inside the window, and below the bound.
    DWORD last = windowSize - length;
    if (last > bound - 1) last = bound - 1;
    DWORD start = from;
#if defined(__x86_64__)
    if (length >= 2 && width != RomSearchWidth::bytes && start <= last) {
        RomCandidateSearch search{buffer, text, length, from};
        if (width == RomSearchWidth::avx2) start = romSearchBlocks32(&search, start, last);
        if (search.found < 0 && !search.linear) start = romSearchBlocks16(&search, start, last);
        if (search.found >= 0) return search.found;
        if (search.linear) return romSearchLinear(buffer, search.linearFrom, last, text, length);
    }
#else
    (void)width;
#endif
    return romSearchLinear(buffer, start, last, text, length);
}

int32_t findAfterUsing(RomSearchWidth width, const BYTE* buffer, DWORD bound, DWORD windowSize, const char* text) {
    return findAfterFrom(width, buffer, 0, bound, windowSize, text);
}

int32_t findAfter(const BYTE* buffer, DWORD bound, DWORD windowSize, const char* text) {
    return findAfterFrom(romSearchWidth(), buffer, 0, bound, windowSize, text);
}

DWORD checkRomWindow(const BYTE* window, DWORD windowSize, char* field, DWORD fieldSize, DWORD pciId) {
    DWORD searchedEnd = 0;
    return checkRomWindowFrom(window, windowSize, field, fieldSize, pciId, 0, &searchedEnd);
}

DWORD checkRomWindowFrom(const BYTE* window, DWORD windowSize, char* field, DWORD fieldSize, DWORD pciId, DWORD from,
                         DWORD* searchedEnd) {
    *searchedEnd = 0;
    const XideRomTexts& texts = xideRomTexts(pciId);
    std::memset(field, 0, fieldSize);
    if (windowSize < kRomSignatureOffset || window[0] != kRomHeader0 || window[1] != kRomHeader1) return kUnknown;
    DWORD signatureLength = DWORD(std::strlen(texts.signature));
    if (signatureLength > windowSize - kRomSignatureOffset ||
        !equalIgnoringCase(window + kRomSignatureOffset, texts.signature, signatureLength))
        return kUnknown;
    DWORD bound = DWORD(window[kRomLengthByte]) * kRomBlockSize;
    if (bound > windowSize) bound = windowSize;
    int32_t position = findAfterFrom(romSearchWidth(), window, from, bound, windowSize, texts.marker);
    if (position < 0) {
        // Every start below the bound whose comparison fits the window was refused, here or by an earlier window.
        const DWORD markerLength = DWORD(std::strlen(texts.marker));
        DWORD end = markerLength <= windowSize ? windowSize - markerLength + 1 : 0;
        if (end > bound) end = bound;
        *searchedEnd = end > from ? end : from;
        return kUnknown;
    }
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
    // Every start from an earlier window's address up to this absolute address was refused by a search.
    DWORD refusedEnd = 0;
    for (DWORD address = kRomAreaStart; address < kRomAreaEnd; address += kRomStep) {
        std::memset(window, 0, kRomWindowSize);
        result = ReadPhysMem(address, kRomWindowSize, window);
        if (result != 0) continue;  // this address cannot be read; the next one may
        const DWORD from = refusedEnd > address ? refusedEnd - address : 0;
        DWORD searchedEnd = 0;
        result = checkRomWindowFrom(window, kRomWindowSize, field, fieldSize, pciId, from, &searchedEnd);
        if (result == 0) break;
        if (searchedEnd != 0 && address + searchedEnd > refusedEnd) refusedEnd = address + searchedEnd;
    }
    release(window);
    return result;
}
