// The RAID BIOS version of an XIDE controller, found in its option ROM in the legacy ROM area of physical memory
// (read through the support library's ReadPhysMem). Which ROM and which version marker belong to the controller
// follows from its PCI identifier.
#pragma once

#include "vlwin32.h"

// Option ROMs start on 2 KiB boundaries from 0xC0000 below 0xF0000: 96 places, each read as a 64 KiB window.
constexpr DWORD kRomAreaStart = 0xC0000u;
constexpr DWORD kRomAreaEnd = 0xF0000u;
constexpr DWORD kRomStep = 0x800u;
constexpr DWORD kRomWindowSize = 0x10000u;

// Reads the windows in address order until one yields a version into field (fieldSize bytes). 0 when one did;
// 0xFFFFFFFF when the window cannot be allocated (field untouched); otherwise the result of the last window.
// The windows overlap (each begins 2 KiB after the one before and reads 64 KiB): the legacy ROM area is read-only
// memory, so a start an earlier window's search has already refused is not searched again at its place in a later
// window. The result is that of searching every window whole.
DWORD scanOptionRom(DWORD fieldSize, char* field, DWORD pciId);
// One window: header 55 AA, the controller's signature at offset 6 (case ignored), the version marker within the
// ROM's length; then the text after the marker goes into field. 0 when the window yields a version, else
// 0xFFFFFFFF. The field is cleared first in every case.
DWORD checkRomWindow(const BYTE* window, DWORD windowSize, char* field, DWORD fieldSize, DWORD pciId);
// The position just after the first case-insensitive occurrence of text starting below bound, or -1 when there
// is none. A comparison may run past the bound but never past windowSize. The result is that of trying every start
// in turn. The search tries many starts at once, comparing whole only those whose bytes at four positions of the
// text match (RomMarkerPlan; case ignored for letters only); once those comparisons have cost more than twice the
// starts they came from, it goes on with a search that reads each byte a bounded number of times
// (Knuth-Morris-Pratt), so that no window costs more than a few passes over it, whatever it holds.
int32_t findAfter(const BYTE* buffer, DWORD bound, DWORD windowSize, const char* text);
// How many starts the search tries at once: one by one, 16 (SSE2) or 32 (AVX2, where the processor has it).
// findAfter takes the widest this processor has, or the width romSearchLimitWidth set; findAfterUsing gives the
// tests each of them. One by one, the search is the linear one from the first start.
enum class RomSearchWidth { bytes = 1, sse2 = 16, avx2 = 32 };
RomSearchWidth romSearchWidest();
// The width findAfter (and so the scan) uses: the widest, or at most `width` once this was called (benchmarks and
// tests measure the narrower paths through the scan itself).
RomSearchWidth romSearchWidth();
void romSearchLimitWidth(RomSearchWidth width);
int32_t findAfterUsing(RomSearchWidth width, const BYTE* buffer, DWORD bound, DWORD windowSize, const char* text);
// The same, from the start `from` on: the starts below it are not tried.
int32_t findAfterFrom(RomSearchWidth width, const BYTE* buffer, DWORD from, DWORD bound, DWORD windowSize,
                      const char* text);
// Texts up to this long are searched in linear time; a longer text (no controller's marker is) is searched by
// trying every start after the candidates' filter.
constexpr DWORD kRomLinearTextMost = 256;
// The filter's positions in the text: the first and the last byte, and two more chosen so that two starts that
// both pass lie as far apart as these positions allow (a fill that passes at every start of a short period would
// otherwise cost a whole comparison every few bytes).
constexpr DWORD kRomFilterBytes = 4;
// What the search works out from a text once: the filter's positions, the text folded to lower case and where a
// partial match falls back to (Knuth-Morris-Pratt).
struct RomMarkerPlan {
    const char* text = nullptr;
    DWORD length = 0;
    DWORD filter[kRomFilterBytes] = {};
    // The least distance between two starts that both pass the filter.
    DWORD candidatePeriod = 0;
    // Room past the text for a comparison of a whole block of bytes at its last ones.
    char folded[kRomLinearTextMost + 32] = {};
    // Bit 5 for each letter of the text: a window's byte with it set matches the folded letter in either case.
    BYTE foldMask[kRomLinearTextMost + 32] = {};
    uint16_t fallback[kRomLinearTextMost + 1] = {};
};
static_assert(sizeof(RomMarkerPlan::fallback) / sizeof(uint16_t) == kRomLinearTextMost + 1);
void romPlanMarker(const char* text, RomMarkerPlan* plan);
int32_t findAfterPlanned(RomSearchWidth width, const BYTE* buffer, DWORD from, DWORD bound, DWORD windowSize,
                         const RomMarkerPlan& plan);
// One window searched with a plan, its starts below `from` known to hold no marker; *searchedEnd receives the first
// start the window's search did not refuse (0 when the window has no header or signature).
DWORD checkRomWindowFrom(const BYTE* window, DWORD windowSize, char* field, DWORD fieldSize, DWORD pciId,
                         const RomMarkerPlan& plan, DWORD from, DWORD* searchedEnd);
