// The file and device-control wrappers, and the named requests built on them. Every request is synchronous.
#include "device/device_access.h"
#include "device/device_codes.h"

DWORD lastFailure() {
    DWORD error = GetLastError();
    return error != 0 ? error : static_cast<DWORD>(ERROR_GEN_FAILURE);
}

DWORD openFile(const char* path, HANDLE* handle) {
    *handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
    return *handle == INVALID_HANDLE_VALUE ? lastFailure() : 0;
}

DWORD closeFile(HANDLE handle) { return CloseHandle(handle) ? 0 : lastFailure(); }

DWORD deviceControl(HANDLE handle, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                    DWORD* bytesReturned) {
    // Without an overlapped structure Windows requires the count.
    DWORD local = 0;
    if (bytesReturned == nullptr) bytesReturned = &local;
    *bytesReturned = 0;
    return DeviceIoControl(handle, code, in, inLength, out, outLength, bytesReturned, nullptr) ? 0 : lastFailure();
}

DWORD storageQuery(HANDLE handle, DWORD length, void* buffer) {
    DWORD returned = 0;
    return deviceControl(handle, kIoctlStorageQueryProperty, buffer, length, buffer, length, &returned);
}

DWORD smartReceive(HANDLE handle, DWORD inLength, void* in, DWORD outLength, void* out) {
    DWORD returned = 0;
    return deviceControl(handle, kIoctlSmartRcvDriveData, in, inLength, out, outLength, &returned);
}

DWORD smartSend(HANDLE handle, DWORD inLength, void* in, DWORD outLength, void* out) {
    DWORD returned = 0;
    return deviceControl(handle, kIoctlSmartSendDriveCommand, in, inLength, out, outLength, &returned);
}

DWORD ataPassThrough(DeviceHandle* handle, void* in, DWORD inLength, void* out, DWORD outLength) {
    if (handle == nullptr) return 0xFFFFFFFFu;
    DWORD returned = 0;
    return deviceControl(handle->osHandle, kIoctlAtaPassThrough, in, inLength, out, outLength, &returned);
}

DWORD getScsiAddress(HANDLE handle, ScsiAddress* address) {
    DWORD returned = 0;
    return deviceControl(handle, kIoctlScsiGetAddress, nullptr, 0, address, sizeof(ScsiAddress), &returned);
}

DWORD inquiryData(HANDLE handle, DWORD length, void* buffer) {
    IO_STATUS_BLOCK status = {};
    return static_cast<DWORD>(NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &status,
                                                    kIoctlScsiGetInquiryData, buffer, length, buffer, length));
}
