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
// The same, for a window whose starts below `from` are known to hold no marker; *searchedEnd receives the first
// start the window's search did not refuse (0 when the window has no header or signature, or was not searched).
DWORD checkRomWindowFrom(const BYTE* window, DWORD windowSize, char* field, DWORD fieldSize, DWORD pciId, DWORD from,
                         DWORD* searchedEnd);
// The position just after the first case-insensitive occurrence of text starting below bound, or -1 when there
// is none. A comparison may run past the bound but never past windowSize. The result is that of trying every start
// in turn. The search tries many starts at once, comparing whole only those whose first two and last bytes match
// (case ignored for letters only); once those comparisons have cost more than the starts they came from, it goes
// on with a search that reads each byte a bounded number of times (Knuth-Morris-Pratt), so that no window costs
// more than a few passes over it, whatever it holds.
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
