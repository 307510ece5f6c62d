#include "device/device_handle.h"

DWORD allocZeroed(SIZE_T size, void** block) {
    *block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
    if (*block != nullptr) return 0;
    // HeapAlloc does not promise to set the last error; a failed allocation must never read as success.
    DWORD error = GetLastError();
    return error != 0 ? error : static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
}

DWORD release(void* block) {
    if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
    return 0;
}

DWORD closeDeviceHandle(DeviceHandle* handle) {
    if (handle == nullptr) return ERROR_INVALID_HANDLE;
    DWORD result = 0;
    if (!CloseHandle(handle->osHandle)) result = GetLastError();
    release(handle);
    return result;
}

HANDLE csmiHandle(const DeviceHandle* handle) { return handle != nullptr ? handle->osHandle : nullptr; }
