#include "discovery/xide_rom_texts.h"

#include "dataset/records.h"

namespace {

// The last entry stands for every identifier the table does not name. Its marker has a line feed followed by a
// carriage return, in that order, as the BIOS prints it.
const XideRomTexts kRomTexts[] = {
    {0x007E1D5Au, "Integrated Ultra ATA-100 IDE RAID Controller", "MegaRAID", "IDE RAID BIOS Version "},
    {0x00E81D5Au, "CSB-6 Ultra ATA-100 IDE RAID Controller", "MegaRAID", "IDE RAID BIOS Version "},
    {0, "Integrated Ultra ATA-100 Dual Channel IDE Controller", "HyperDisk",
     "Integrated Ultra ATA-100 Dual Channel IDE Controller\n\r(C)AMI, USA Version "},
};
static_assert(sizeof "IDE RAID BIOS Version " - 1 == 22);
static_assert(sizeof "Integrated Ultra ATA-100 Dual Channel IDE Controller\n\r(C)AMI, USA Version " - 1 == 74);
static_assert(sizeof "Integrated Ultra ATA-100 Dual Channel IDE Controller" <= sizeof ControllerPublished{}.model);

}  // namespace

const XideRomTexts& xideRomTexts(DWORD pciId) {
    constexpr size_t kLast = sizeof kRomTexts / sizeof kRomTexts[0] - 1;
    for (size_t i = 0; i < kLast; ++i)
        if (kRomTexts[i].pciId == pciId) return kRomTexts[i];
    return kRomTexts[kLast];
}
