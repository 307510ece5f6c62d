// The IDENTIFY DEVICE decoder (describeDisk) on one 512-byte reply, for a disk on each kind of controller and
// handle: a standard IDE channel, an ATA-100 controller, an XIDE member, a CSMI phy and a storage port.
#include <cstdint>

#include "dataset/records.h"
#include "device/device_handle.h"
#include "device/identify_layout.h"
#include "discovery/build_disk.h"
#include "exact_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ExactBuffer identify(data, size, kIdentifyDataSize);
    static const DWORD kKinds[] = {kKindStandardIde, kKindAta100, kKindXideRaid, kKindCsmiRaid, kKindStoragePort};
    for (DWORD kind : kKinds) {
        ControllerRecord controller{};
        controller.kind = kind;
        DeviceHandle handle{};
        handle.kind = kind;
        handle.phyIndex = 2;
        handle.deviceIndex = 1;
        AtaDiskRecord disk{};
        describeDisk(&disk, identify.get(), &handle, &controller);
    }
    return 0;
}
