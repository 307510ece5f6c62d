// IDENTIFY DEVICE and SMART RETURN STATUS: the dispatch by the handle's kind, and the Windows SMART requests that
// carry both commands for every kind but the XIDE and CSMI controllers.
#include "device/ata_transport.h"

#include "device/device_access.h"
#include "device/smart_layout.h"
#include "device/xide_request.h"

namespace {

// Both commands address the device by the handle's target: its parity picks the device of the channel.
void buildSmartCommand(BYTE* in, const DeviceHandle* handle, DWORD bufferSize, BYTE features, BYTE cylLow, BYTE cylHigh,
                       BYTE command) {
    for (DWORD i = 0; i < kSmartInSize; ++i) in[i] = 0;
    BYTE target = handle->scsiAddress.TargetId;
    writeLe32(in, kSmartInBufferSize, bufferSize);
    in[kSmartInFeatures] = features;
    in[kSmartInCylLow] = cylLow;
    in[kSmartInCylHigh] = cylHigh;
    in[kSmartInDriveHead] = (target & 1) ? kDriveHeadDevice1 : kDriveHeadDevice0;
    in[kSmartInCommand] = command;
    in[kSmartInDriveNumber] = target;
}

DWORD smartIdentify(DeviceHandle* handle, BYTE* data) {
    BYTE* out = nullptr;
    DWORD result = allocZeroed(kSmartIdentifyOutSize, reinterpret_cast<void**>(&out));
    if (result != 0) return result;
    BYTE in[kSmartInSize];
    buildSmartCommand(in, handle, kSmartIdentifyDataSize, 0, 0, 0, kAtaCommandIdentifyDevice);
    result = smartReceive(handle->osHandle, sizeof in, in, kSmartIdentifyOutSize, out);
    if (result == 0) {
        DWORD size = readLe32(out, kSmartOutBufferSize);
        if (size == 0) {
            result = 0xFFFFFFFFu;
        } else {
            // Some drivers claim more than the 512 bytes of IDENTIFY data; the area holds 512 and no more is copied.
            if (size > kIdentifySize) size = kIdentifySize;
            for (DWORD i = 0; i < size; ++i) data[i] = out[kSmartOutData + i];
        }
    }
    release(out);
    return result;
}

DWORD smartReturnStatus(DeviceHandle* handle, DWORD* exceeded) {
    BYTE* out = nullptr;
    if (allocZeroed(kSmartStatusOutSize, reinterpret_cast<void**>(&out)) != 0) return kRequestNotSent;
    BYTE in[kSmartInSize];
    buildSmartCommand(in, handle, kSmartStatusDataSize, kAtaSmartReturnStatus, kSmartCylLow, kSmartCylHigh,
                      kAtaCommandSmart);
    DWORD result = smartSend(handle->osHandle, sizeof in, in, kSmartStatusOutSize, out);
    // A failed request leaves the zeros, which read as no threshold exceeded.
    *exceeded =
        (out[kSmartOutStatusCylLow] == kSmartExceededCylLow && out[kSmartOutStatusCylHigh] == kSmartExceededCylHigh)
            ? 1
            : 0;
    release(out);
    return result;
}

}  // namespace

DWORD identify(DeviceHandle* handle, BYTE* data) {
    if (handle == nullptr || data == nullptr) return 0xFFFFFFFFu;
    switch (handle->kind) {
        case kKindXideRaid: return xideIdentify(handle, data);
        case kKindCsmiRaid: return csmiIdentify(handle, data);
        default: return smartIdentify(handle, data);
    }
}

DWORD smartStatus(DeviceHandle* handle, DWORD* exceeded) {
    if (handle == nullptr || exceeded == nullptr) return 0xFFFFFFFFu;
    switch (handle->kind) {
        case kKindXideRaid: return xideSmartStatus(handle, exceeded);
        case kKindCsmiRaid: return csmiSmartStatus(handle, exceeded);
        default: return smartReturnStatus(handle, exceeded);
    }
}
