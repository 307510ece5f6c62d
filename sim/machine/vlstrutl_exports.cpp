// The native libvlstrutl.so: the agent support library's three names, answered by the simulated one, so that
// libvlmide.so links against the library by the same names as vlmide.dll imports from vlstrutl.dll.
#include "machine/sim_vlstrutl.h"
#include "platform/vlstrutl.h"

VLSTRUTL_API DWORD VlmMgmtReportError(DWORD code, const char* text, DWORD number) {
    return SimVlmMgmtReportError(code, text, number);
}

VLSTRUTL_API DWORD ReadPhysMem(DWORD address, DWORD length, void* buffer) {
    return SimReadPhysMem(address, length, buffer);
}

VLSTRUTL_API DWORD getPciIdeSlot(BYTE bus, BYTE device, BYTE function, DWORD* slot) {
    return SimGetPciIdeSlot(bus, device, function, slot);
}
