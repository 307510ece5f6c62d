#include "discovery/xide_controller_identity.h"

#include <cstring>

#include "device/xide_layout.h"
#include "device/xide_request.h"
#include "discovery/option_rom.h"
#include "platform/vlstrutl.h"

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

DWORD identifyXideController(ControllerRecord* controller) {
    BYTE* reply = nullptr;
    if (allocZeroed(kXideControllerInfoSize, reinterpret_cast<void**>(&reply)) != 0) return 0xFFFFFFFFu;
    DWORD result = xideControllerInfo(controller->controllerHandle, reply);
    if (result != 0 || xideRead32(reply, kXideInfoRequest) != kXideInfoValid) {
        release(reply);
        return result;
    }
    ControllerPublished& p = controller->published;
    DWORD slot = kUnknown32;
    result = getPciIdeSlot(reply[kXideInfoPciBus], reply[kXideInfoPciDevice], reply[kXideInfoPciFunction], &slot);
    p.pciSlot = slot;
    DWORD pciId = xideRead32(reply, kXideInfoPciId);
    const char* model = xideRomTexts(pciId).model;
    std::memset(p.model, 0, sizeof p.model);
    std::memcpy(p.model, model, std::strlen(model));
    scanOptionRom(sizeof p.firmwareVersion, p.firmwareVersion, pciId);
    release(reply);
    return result;
}
