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

// The search that reads every byte from `start` to the last start's last byte once, going back in the text (never
// in the window) on a mismatch: Knuth-Morris-Pratt over bytes folded to lower case. Its first match ends first, and
// so starts first: it is the match trying every start finds.
int32_t romSearchLinear(const RomMarkerPlan& plan, const BYTE* buffer, DWORD start, DWORD last) {
    if (start > last) return -1;
    const DWORD length = plan.length;
    if (length > kRomLinearTextMost) {
        for (; start <= last; ++start)
            if (equalIgnoringCase(buffer + start, plan.text, length)) return int32_t(start + length);
        return -1;
    }
    DWORD matched = 0;
    const DWORD end = last + length;  // one past the last byte a start up to `last` compares
    for (DWORD i = start; i < end; ++i) {
        const char c = lowerAscii(buffer[i]);
        while (matched > 0 && c != plan.folded[matched]) matched = plan.fallback[matched];
        if (c == plan.folded[matched]) ++matched;
        if (matched == length) return int32_t(i + 1);
    }
    return -1;
}

// How many bytes from the candidate's start match the text, up to its length; `available` bytes of the window lie
// from there. Compared 16 at a time where the window holds them.
DWORD romMatchedBytes(const RomMarkerPlan& plan, const BYTE* bytes, DWORD available) {
    const DWORD length = plan.length;
    DWORD i = 0;
#if defined(__x86_64__)
    for (; i < length && i + 16 <= available; i += 16) {
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plan.foldMask + i));
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plan.folded + i));
        const unsigned differ = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(w, m), t))) & 0xFFFFu;
        if (differ != 0) {
            const DWORD at = i + DWORD(__builtin_ctz(differ));
            return at < length ? at : length;
        }
    }
#endif
    for (; i < length; ++i)
        if (lowerAscii(bytes[i]) != plan.folded[i]) return i;
    return length;
}

// The candidates' search, shared by the widths: the whole comparisons made so far, and how it ended.
struct RomCandidateSearch {
    const RomMarkerPlan& plan;
    const BYTE* buffer;
    DWORD windowSize;
    DWORD from;
    DWORD compared = 0;
    int32_t found = -1;
    // Set when the comparisons cost more than the starts they came from: the linear search goes on from here.
    bool linear = false;
    DWORD linearFrom = 0;
};

// Bytes a window of candidates may cost in whole comparisons beyond two per start passed before the search turns
// linear: a few near misses of a real ROM's text never turn it, nor do candidates a filter period apart whose
// comparisons cannot overlap by much (the markers repeat no part of themselves at that distance).
constexpr DWORD kRomComparisonSlack = 256;

// Compares a block's candidates (bit i: the start `start + i`) whole, in order. true when the block ended the
// search: a match, or the comparisons' cost turned it linear.
bool romCompareCandidates(RomCandidateSearch* s, DWORD start, unsigned candidates) {
    const DWORD length = s->plan.length;
    while (candidates != 0) {
        const DWORD at = start + DWORD(__builtin_ctz(candidates));
        // A text too long for the folded copy is compared as it stands.
        bool matched = false;
        if (length <= kRomLinearTextMost) {
            const DWORD same = romMatchedBytes(s->plan, s->buffer + at, s->windowSize - at);
            matched = same == length;
            s->compared += same + 1;
        } else {
            matched = equalIgnoringCase(s->buffer + at, s->plan.text, length);
        }
        if (matched) {
            s->found = int32_t(at + length);
            return true;
        }
        if (s->compared > 2 * (at - s->from) + kRomComparisonSlack + length) {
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
// Many starts at once: a start is a candidate only when the text's bytes at the plan's filter positions match the
// window's there. A block reads up to start + width - 1 + length - 1, which stays inside the window while
// start + width - 1 <= last. Returns the start the blocks stopped at.
DWORD romSearchBlocks16(RomCandidateSearch* s, DWORD start, DWORD last) {
    const BYTE* buffer = s->buffer;
    const RomMarkerPlan& plan = s->plan;
    __m128i fold[kRomFilterBytes], want[kRomFilterBytes];
    for (DWORD k = 0; k < kRomFilterBytes; ++k) {
        const BYTE m = romFoldMask(plan.text[plan.filter[k]]);
        fold[k] = _mm_set1_epi8(char(m));
        want[k] = _mm_set1_epi8(char(BYTE(plan.text[plan.filter[k]]) | m));
    }
    const BYTE* p0 = buffer + plan.filter[0];
    const BYTE* p1 = buffer + plan.filter[1];
    const BYTE* p2 = buffer + plan.filter[2];
    const BYTE* p3 = buffer + plan.filter[3];
    for (; start + 15 <= last; start += 16) {
        auto hit = [&](const BYTE* p, DWORD k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + start));
            return _mm_cmpeq_epi8(_mm_or_si128(v, fold[k]), want[k]);
        };
        const __m128i hits = _mm_and_si128(_mm_and_si128(hit(p0, 0), hit(p1, 1)), _mm_and_si128(hit(p2, 2), hit(p3, 3)));
        const unsigned candidates = unsigned(_mm_movemask_epi8(hits));
        if (candidates != 0 && romCompareCandidates(s, start, candidates)) return start;
    }
    return start;
}

__attribute__((target("avx2"))) DWORD romSearchBlocks32(RomCandidateSearch* s, DWORD start, DWORD last) {
    const BYTE* buffer = s->buffer;
    const RomMarkerPlan& plan = s->plan;
    __m256i fold[kRomFilterBytes], want[kRomFilterBytes];
    for (DWORD k = 0; k < kRomFilterBytes; ++k) {
        const BYTE m = romFoldMask(plan.text[plan.filter[k]]);
        fold[k] = _mm256_set1_epi8(char(m));
        want[k] = _mm256_set1_epi8(char(BYTE(plan.text[plan.filter[k]]) | m));
    }
    const BYTE* p0 = buffer + plan.filter[0];
    const BYTE* p1 = buffer + plan.filter[1];
    const BYTE* p2 = buffer + plan.filter[2];
    const BYTE* p3 = buffer + plan.filter[3];
    for (; start + 31 <= last; start += 32) {
        const __m256i h0 = _mm256_cmpeq_epi8(
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + start)), fold[0]), want[0]);
        const __m256i h1 = _mm256_cmpeq_epi8(
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p1 + start)), fold[1]), want[1]);
        const __m256i h2 = _mm256_cmpeq_epi8(
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p2 + start)), fold[2]), want[2]);
        const __m256i h3 = _mm256_cmpeq_epi8(
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p3 + start)), fold[3]), want[3]);
        const unsigned candidates =
            unsigned(_mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(h0, h1), _mm256_and_si256(h2, h3))));
        if (candidates != 0 && romCompareCandidates(s, start, candidates)) return start;
    }
    return start;
}
#endif

// The smallest distance between two starts that can both pass a filter of these positions: the smallest period
// dividing no distance between two filter positions whose bytes differ (a fill of that period then passes at every
// period).
DWORD romFilterPeriod(const RomMarkerPlan& plan, const DWORD* positions, DWORD count) {
    DWORD distances[kRomFilterBytes * kRomFilterBytes];
    DWORD n = 0;
    for (DWORD i = 0; i < count; ++i)
        for (DWORD j = 0; j < count; ++j)
            if (positions[j] > positions[i] &&
                lowerAscii(BYTE(plan.text[positions[i]])) != lowerAscii(BYTE(plan.text[positions[j]])))
                distances[n++] = positions[j] - positions[i];
    for (DWORD period = 1; period < plan.length; ++period) {
        bool passes = true;
        for (DWORD k = 0; k < n && passes; ++k) passes = distances[k] % period != 0;
        if (passes) return period;
    }
    return plan.length;
}

std::atomic<int> g_romSearchWidthLimit{int(RomSearchWidth::avx2)};

}  // namespace

void romPlanMarker(const char* text, RomMarkerPlan* plan) {
    plan->text = text;
    plan->length = DWORD(std::strlen(text));
    const DWORD length = plan->length;
    for (DWORD k = 0; k < kRomFilterBytes; ++k) plan->filter[k] = 0;
    if (length <= kRomLinearTextMost) {
        for (DWORD i = 0; i < length; ++i) {
            plan->folded[i] = lowerAscii(BYTE(text[i]));
            plan->foldMask[i] = romFoldMask(text[i]);
        }
        plan->fallback[0] = 0;
        if (length > 0) plan->fallback[1] = 0;
        DWORD k = 0;
        for (DWORD i = 1; i < length; ++i) {
            while (k > 0 && plan->folded[i] != plan->folded[k]) k = plan->fallback[k];
            if (plan->folded[i] == plan->folded[k]) ++k;
            plan->fallback[i + 1] = uint16_t(k);
        }
    }
    if (length < 2) return;
    // The first and last bytes, then each further position the one that keeps candidates farthest apart.
    DWORD chosen[kRomFilterBytes] = {0, length - 1};
    DWORD count = 2;
    const DWORD considered = length < 128 ? length : 128;
    while (count < kRomFilterBytes) {
        DWORD best = 1, bestPeriod = 0;
        for (DWORD q = 1; q + 1 < considered; ++q) {
            chosen[count] = q;
            const DWORD period = romFilterPeriod(*plan, chosen, count + 1);
            if (period > bestPeriod) {
                bestPeriod = period;
                best = q;
            }
        }
        chosen[count++] = best;
    }
    for (DWORD k = 0; k < kRomFilterBytes; ++k) plan->filter[k] = chosen[k];
    plan->candidatePeriod = romFilterPeriod(*plan, chosen, count);
}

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

int32_t findAfterPlanned(RomSearchWidth width, const BYTE* buffer, DWORD from, DWORD bound, DWORD windowSize,
                         const RomMarkerPlan& plan) {
    const DWORD length = plan.length;
    if (bound > windowSize) bound = windowSize;
    if (bound == 0 || length > windowSize || length == 0) return length == 0 && from < bound ? int32_t(from) : -1;
    // The last start whose comparison stays inside the window, and below the bound.
    DWORD last = windowSize - length;
    if (last > bound - 1) last = bound - 1;
    DWORD start = from;
#if defined(__x86_64__)
    if (length >= 2 && width != RomSearchWidth::bytes && start <= last) {
        RomCandidateSearch search{plan, buffer, windowSize, from};
        if (width == RomSearchWidth::avx2) start = romSearchBlocks32(&search, start, last);
        if (search.found < 0 && !search.linear) start = romSearchBlocks16(&search, start, last);
        if (search.found >= 0) return search.found;
        if (search.linear) return romSearchLinear(plan, buffer, search.linearFrom, last);
    }
#else
    (void)width;
#endif
    return romSearchLinear(plan, buffer, start, last);
}

int32_t findAfterFrom(RomSearchWidth width, const BYTE* buffer, DWORD from, DWORD bound, DWORD windowSize,
                      const char* text) {
    RomMarkerPlan plan;
    romPlanMarker(text, &plan);
    return findAfterPlanned(width, buffer, from, bound, windowSize, plan);
}

int32_t findAfterUsing(RomSearchWidth width, const BYTE* buffer, DWORD bound, DWORD windowSize, const char* text) {
    return findAfterFrom(width, buffer, 0, bound, windowSize, text);
}

int32_t findAfter(const BYTE* buffer, DWORD bound, DWORD windowSize, const char* text) {
    return findAfterFrom(romSearchWidth(), buffer, 0, bound, windowSize, text);
}

DWORD checkRomWindow(const BYTE* window, DWORD windowSize, char* field, DWORD fieldSize, DWORD pciId) {
    DWORD searchedEnd = 0;
    RomMarkerPlan plan;
    romPlanMarker(xideRomTexts(pciId).marker, &plan);
    return checkRomWindowFrom(window, windowSize, field, fieldSize, pciId, plan, 0, &searchedEnd);
}

DWORD checkRomWindowFrom(const BYTE* window, DWORD windowSize, char* field, DWORD fieldSize, DWORD pciId,
                         const RomMarkerPlan& plan, DWORD from, DWORD* searchedEnd) {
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
    int32_t position = findAfterPlanned(romSearchWidth(), window, from, bound, windowSize, plan);
    if (position < 0) {
        // Every start below the bound whose comparison fits the window was refused, here or by an earlier window.
        const DWORD markerLength = plan.length;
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
    RomMarkerPlan plan;
    romPlanMarker(xideRomTexts(pciId).marker, &plan);
    // Every start from an earlier window's address up to this absolute address was refused by a search.
    DWORD refusedEnd = 0;
    for (DWORD address = kRomAreaStart; address < kRomAreaEnd; address += kRomStep) {
        std::memset(window, 0, kRomWindowSize);
        result = ReadPhysMem(address, kRomWindowSize, window);
        if (result != 0) continue;  // this address cannot be read; the next one may
        const DWORD from = refusedEnd > address ? refusedEnd - address : 0;
        DWORD searchedEnd = 0;
        result = checkRomWindowFrom(window, kRomWindowSize, field, fieldSize, pciId, plan, from, &searchedEnd);
        if (result == 0) break;
        if (searchedEnd != 0 && address + searchedEnd > refusedEnd) refusedEnd = address + searchedEnd;
    }
    release(window);
    return result;
}
