#include "discovery/xide_controller_identity.h"

#include <cstring>

#include "device/xide_layout.h"
#include "device/xide_request.h"
#include "discovery/option_rom.h"
#include "discovery/xide_rom_texts.h"
#include "platform/vlstrutl.h"

DWORD identifyXideController(ControllerRecord* controller) {
    BYTE* reply = nullptr;
    if (allocZeroed(kXideControllerInfoSize, reinterpret_cast<void**>(&reply)) != 0) return 0xFFFFFFFFu;
    DWORD result = xideControllerInfo(controller->controllerHandle, reply);
    if (result != 0 || readLe32(reply, kXideInfoStatus) != kXideInfoValid) {
        release(reply);
        return result;
    }
    ControllerPublished& p = controller->published;
    DWORD slot = kUnknown32;
    result = getPciIdeSlot(reply[kXideInfoPciBus], reply[kXideInfoPciDevice], reply[kXideInfoPciFunction], &slot);
    p.pciSlot = slot;
    DWORD pciId = readLe32(reply, kXideInfoPciId);
    const char* model = xideRomTexts(pciId).model;
    std::memset(p.model, 0, sizeof p.model);
    std::memcpy(p.model, model, std::strlen(model));
    scanOptionRom(sizeof p.firmwareVersion, p.firmwareVersion, pciId);
    release(reply);
    return result;
}
