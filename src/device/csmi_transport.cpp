// IDENTIFY DEVICE and SMART RETURN STATUS to a disk behind a CSMI controller, as register FISes through STP
// pass-through on the controller's handle, addressed by the disk's phy.
#include "device/ata_transport.h"

#include "device/fis_layout.h"
#include "device/smart_layout.h"
#include "platform/csmi_layout.h"
#include "platform/vlmmdisk.h"

namespace {

constexpr BYTE kStpAnyPort = 0xFF;                                      // drivers find the disk by its phy
constexpr DWORD kStpIdentifyBufferSize = kCsmiStpSize + kIdentifySize;  // 680
constexpr DWORD kStpPioRead = kCsmiStpFlagRead | kCsmiStpFlagPio;
static_assert(kCsmiStpData + kIdentifySize <= kStpIdentifyBufferSize);

void buildStpCommand(BYTE* buffer, const DeviceHandle* handle, BYTE command, BYTE features, BYTE lbaMid, BYTE lbaHigh,
                     BYTE device, DWORD dataLength) {
    csmiWrite8(buffer, kCsmiStpPhyIdentifier, handle->phyIndex);
    csmiWrite8(buffer, kCsmiStpPortIdentifier, kStpAnyPort);
    csmiWrite8(buffer, kCsmiStpConnectionRate, 0);
    BYTE* fis = buffer + kCsmiStpCommandFis;
    fis[kFisType] = kFisTypeRegisterHostToDevice;
    fis[kFisFlags] = kFisCommandBit;
    fis[kFisCommand] = command;
    fis[kFisFeatures] = features;
    fis[kFisLbaMid] = lbaMid;
    fis[kFisLbaHigh] = lbaHigh;
    fis[kFisDevice] = device;
    writeLe32(buffer, kCsmiStpFlags, kStpPioRead);
    writeLe32(buffer, kCsmiStpDataLength, dataLength);
}

// A device that aborted the command says so in a device-to-host status FIS. Drivers that fill no status FIS leave
// the zeros of the request, which say nothing either way.
bool deviceReportedError(const BYTE* buffer) {
    const BYTE* status = buffer + kCsmiStpStatusFis;
    return status[kFisType] == kFisTypeRegisterDeviceToHost && (status[kFisStatus] & kAtaStatusError) != 0;
}

// The data area was zeroed before the request, and no device's IDENTIFY data is all zeros: a reply that left it so
// transferred nothing.
bool nothingTransferred(const BYTE* data) {
    for (DWORD i = 0; i < kIdentifySize; ++i)
        if (data[i] != 0) return false;
    return true;
}

}  // namespace

DWORD csmiIdentify(DeviceHandle* handle, BYTE* data) {
    if (handle == nullptr || handle->kind != kKindCsmiRaid || data == nullptr) return 0xFFFFFFFFu;
    BYTE* buffer = nullptr;
    if (allocZeroed(kStpIdentifyBufferSize, reinterpret_cast<void**>(&buffer)) != 0) return 0xFFFFFFFFu;
    buildStpCommand(buffer, handle, kAtaCommandIdentifyDevice, 0, 0, 0, 0, kIdentifySize);
    DWORD dataLength = kIdentifySize;
    DWORD result = CsmiSasStpPassThru(csmiHandle(handle), &dataLength, buffer);
    // Copied whatever the result; callers do not use the data after a failure.
    for (DWORD i = 0; i < kIdentifySize; ++i) data[i] = buffer[kCsmiStpData + i];
    // A request the driver carried but the device did not answer with data is no identification, as a SMART
    // reply without data is not: a record built from it would publish a disk of blanks, never identified again.
    if (result == 0 && (deviceReportedError(buffer) || nothingTransferred(data))) result = kIdentifyNoAnswer;
    release(buffer);
    return result;
}

DWORD csmiSmartStatus(DeviceHandle* handle, DWORD* exceeded) {
    if (exceeded != nullptr) *exceeded = 0;
    if (handle == nullptr || handle->kind != kKindCsmiRaid || exceeded == nullptr) return 0xFFFFFFFFu;
    BYTE buffer[kCsmiStpSize] = {};
    BYTE device = (handle->phyIndex & 1) ? kFisDeviceOddPhy : 0;
    buildStpCommand(buffer, handle, kAtaCommandSmart, kAtaSmartReturnStatus, kSmartCylLow, kSmartCylHigh, device, 0);
    DWORD result = CsmiSasStpPassThru(csmiHandle(handle), nullptr, buffer);
    if (result != 0) return result;
    const BYTE* status = buffer + kCsmiStpStatusFis;
    if (status[kFisLbaMid] == kSmartExceededCylLow && status[kFisLbaHigh] == kSmartExceededCylHigh) *exceeded = 1;
    return 0;
}
