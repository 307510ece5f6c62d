// Disks behind XIDE RAID controllers are reached through the vendor's XIDE request, which is not built yet:
// until it is, both commands answer "no answer", so such disks get no record and no verdict.
#include "device/ata_transport.h"

DWORD xideIdentify(DeviceHandle* handle, BYTE* data) { return 0xFFFFFFFFu; }

DWORD xideSmartStatus(DeviceHandle* handle, DWORD* exceeded) { return 0xFFFFFFFFu; }
