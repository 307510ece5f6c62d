// The texts of an XIDE RAID controller by its PCI identifier: the model the data set names, and what the option
// ROM scan looks for (option_rom.h). The one table that controller identity and ROM scan share.
#pragma once

#include "vlwin32.h"

// What goes with a PCI identifier (vendor id low 16 bits, device id high 16 bits): the model, and the option ROM
// signature at offset 6 and version marker of the controller's RAID BIOS.
struct XideRomTexts {
    DWORD pciId;  // 0 in the entry for every other identifier
    const char* model;
    const char* signature;
    const char* marker;
};
const XideRomTexts& xideRomTexts(DWORD pciId);
