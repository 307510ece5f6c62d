// VLMMDISK: each operation is one CSMI-SAS miniport request on the controller's SCSI port, in the caller's buffer.
// The library keeps no state; a handle is the port opened as a file, closed by the caller with CloseHandle.
#include "platform/vlmmdisk.h"

#include <cstdio>

#include "platform/csmi_layout.h"

namespace {

// What a failed device-control call gives when the platform left no error behind: a failure must never read as 0.
constexpr DWORD kUnexplainedFailure = ERROR_GEN_FAILURE;

DWORD lastErrorOrFailure() {
    DWORD error = GetLastError();
    return error != 0 ? error : kUnexplainedFailure;
}

bool isUsableHandle(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

// Fills the whole header: drivers trust every field of it, and a stale one has crashed real drivers.
void writeHeader(BYTE* buffer, DWORD size, DWORD controlCode) {
    const char* signature = csmiSignatureFor(controlCode);
    writeLe32(buffer, kCsmiHeaderHeaderLength, kCsmiHeaderSize);
    for (DWORD i = 0; i < kCsmiSignatureSize; ++i) buffer[kCsmiHeaderSignature + i] = BYTE(signature[i]);
    writeLe32(buffer, kCsmiHeaderTimeout, kCsmiTimeoutSeconds);
    writeLe32(buffer, kCsmiHeaderControlCode, controlCode);
    writeLe32(buffer, kCsmiHeaderReturnCode, kCsmiStatusSuccess);
    writeLe32(buffer, kCsmiHeaderLength, size - kCsmiHeaderSize);
}

// One request: success only when the call succeeded and the driver's ReturnCode says so.
DWORD sendRequest(HANDLE handle, DWORD controlCode, void* buffer, DWORD size) {
    if (!isUsableHandle(handle)) return ERROR_INVALID_HANDLE;
    if (buffer == nullptr || size < kCsmiHeaderSize) return ERROR_INVALID_PARAMETER;
    BYTE* bytes = static_cast<BYTE*>(buffer);
    writeHeader(bytes, size, controlCode);
    DWORD returned = 0;
    if (!DeviceIoControl(handle, kIoctlScsiMiniport, bytes, size, bytes, size, &returned, nullptr)) {
        return lastErrorOrFailure();
    }
    return readLe32(bytes, kCsmiHeaderReturnCode);
}

}  // namespace

VLMMDISK_API DWORD CsmiSasOpenHandle(DWORD port, HANDLE* handle) {
    if (handle == nullptr) return ERROR_INVALID_PARAMETER;
    *handle = nullptr;
    char path[32];
    std::snprintf(path, sizeof path, "\\\\.\\Scsi%u:", static_cast<unsigned>(port));
    HANDLE opened = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) return lastErrorOrFailure();
    // Every SCSI port opens; only a CSMI driver answers GET_DRIVER_INFO, so this is what makes the port CSMI.
    BYTE driverInfo[kCsmiDriverInfoSize] = {};
    DWORD result = sendRequest(opened, kCsmiGetDriverInfo, driverInfo, sizeof driverInfo);
    if (result != 0) {
        CloseHandle(opened);
        return result;
    }
    *handle = opened;
    return 0;
}

VLMMDISK_API DWORD CsmiSasGetControllerConfig(HANDLE handle, void* buffer) {
    return sendRequest(handle, kCsmiGetCntlrConfig, buffer, kCsmiConfigSize);
}

VLMMDISK_API DWORD CsmiSasGetControllerStatus(HANDLE handle, void* buffer) {
    return sendRequest(handle, kCsmiGetCntlrStatus, buffer, kCsmiStatusBufferSize);
}

VLMMDISK_API DWORD CsmiSasGetRaidInfo(HANDLE handle, void* buffer) {
    return sendRequest(handle, kCsmiGetRaidInfo, buffer, kCsmiRaidInfoSize);
}

// The caller sizes the buffer for its drive entries; the driver answers as many as fit.
VLMMDISK_API DWORD CsmiSasGetRaidConfig(HANDLE handle, DWORD length, void* buffer) {
    return sendRequest(handle, kCsmiGetRaidConfig, buffer, length);
}

VLMMDISK_API DWORD CsmiSasGetPhyInfo(HANDLE handle, void* buffer) {
    return sendRequest(handle, kCsmiGetPhyInfo, buffer, kCsmiPhyInfoSize);
}

// The data area starts inside the fixed part (offset 164 of 168), so the buffer is the fixed part plus the data.
VLMMDISK_API DWORD CsmiSasStpPassThru(HANDLE handle, DWORD* dataLength, void* buffer) {
    DWORD size = kCsmiStpSize;
    if (dataLength != nullptr) {
        if (*dataLength > 0xFFFFFFFFu - kCsmiStpSize) return ERROR_INVALID_PARAMETER;
        size += *dataLength;
        if (buffer != nullptr) writeLe32(buffer, kCsmiStpDataLength, *dataLength);
    }
    return sendRequest(handle, kCsmiStpPassthru, buffer, size);
}
