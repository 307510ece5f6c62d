// The agent's support library "vlstrutl": event reporting, physical memory, PCI slot numbers.
#pragma once

#include "vlwin32.h"

#if defined(_WIN32) && defined(VLSTRUTL_BUILD)
#define VLSTRUTL_API extern "C" __declspec(dllexport)
#elif defined(_WIN32)
#define VLSTRUTL_API extern "C" __declspec(dllimport)
#else
#define VLSTRUTL_API extern "C" __attribute__((visibility("default")))
#endif

// Reports an event to the agent: code (0x84350E01 ...), text or null, a number. The result is never examined.
VLSTRUTL_API DWORD VlmMgmtReportError(DWORD code, const char* text, DWORD number);
// Copies length bytes of physical memory from address into buffer; 0 when the buffer holds them.
VLSTRUTL_API DWORD ReadPhysMem(DWORD address, DWORD length, void* buffer);
// Writes the system slot number of a PCI function to *slot; leaves it untouched when none is known.
VLSTRUTL_API DWORD getPciIdeSlot(BYTE bus, BYTE device, BYTE function, DWORD* slot);
