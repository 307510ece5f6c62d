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
DWORD scanOptionRom(DWORD fieldSize, char* field, DWORD pciId);
// One window: header 55 AA, the controller's signature at offset 6 (case ignored), the version marker within the
// ROM's length; then the text after the marker goes into field. 0 when the window yields a version, else
// 0xFFFFFFFF. The field is cleared first in every case.
DWORD checkRomWindow(const BYTE* window, DWORD windowSize, char* field, DWORD fieldSize, DWORD pciId);
// The position just after the first case-insensitive occurrence of text starting below bound, or -1 when there
// is none. A comparison may run past the bound but never past windowSize. The result is that of trying every start
// in turn; the search only compares whole the starts whose first and last bytes match, many starts at once.
int32_t findAfter(const BYTE* buffer, DWORD bound, DWORD windowSize, const char* text);
// How many starts the search tries at once: one by one, 16 (SSE2) or 32 (AVX2, where the processor has it).
// findAfter takes the widest this processor has; findAfterUsing gives the tests each of them.
enum class RomSearchWidth { bytes = 1, sse2 = 16, avx2 = 32 };
RomSearchWidth romSearchWidest();
int32_t findAfterUsing(RomSearchWidth width, const BYTE* buffer, DWORD bound, DWORD windowSize, const char* text);
