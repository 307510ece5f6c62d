// The simulated agent support library: it keeps every reported event in order for tests and tools to read, can
// echo them to standard error, and answers physical memory and PCI slot numbers from the installed machine.
// On Linux it is libvlstrutl.so itself; on Windows the test host points vlmide.dll's imports at these.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vlwin32.h"

struct SimEvent {
    uint32_t code = 0;
    bool hasText = false;
    std::string text;
    uint32_t number = 0;
};

extern "C" {
DWORD SimVlmMgmtReportError(DWORD code, const char* text, DWORD number);
DWORD SimReadPhysMem(DWORD address, DWORD length, void* buffer);
DWORD SimGetPciIdeSlot(BYTE bus, BYTE device, BYTE function, DWORD* slot);
}

// Where SimReadPhysMem and SimGetPciIdeSlot go: the installed machine, unless a capture records in between.
struct SimVlstrutlCalls {
    DWORD (*readPhysMem)(DWORD address, DWORD length, void* buffer);
    DWORD (*getPciIdeSlot)(BYTE bus, BYTE device, BYTE function, DWORD* slot);
};
// The machine's own answers; null restores them.
const SimVlstrutlCalls* simMachineVlstrutlCalls();
void simSetVlstrutlCalls(const SimVlstrutlCalls* calls);

std::vector<SimEvent> simEvents();
// The events reported so far, in order, leaving none: a long run keeps no history.
std::vector<SimEvent> simTakeEvents();
void simClearEvents();
void simEchoEvents(bool on);
