// A stand-in for a product DLL: it reaches the device, version, registry and support-library calls through its
// own load-time imports, exactly as vlmide.dll does, so that the host's patching can be watched from outside.
#include <windows.h>
#include <winternl.h>

#include "platform/vlstrutl.h"

#define PROBE_API extern "C" __declspec(dllexport)

PROBE_API HANDLE ProbeOpen(const char* path, DWORD* error) {
    SetLastError(0);
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    *error = GetLastError();
    return handle;
}

PROBE_API HANDLE ProbeCreateFile(const char* path) {
    return CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

PROBE_API BOOL ProbeIoctl(HANDLE handle, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned, DWORD* error) {
    SetLastError(0);
    BOOL ok = DeviceIoControl(handle, code, in, inLength, out, outLength, returned, nullptr);
    *error = GetLastError();
    return ok;
}

PROBE_API NTSTATUS ProbeNtIoctl(HANDLE handle, ULONG code, void* in, ULONG inLength, void* out, ULONG outLength,
                                IO_STATUS_BLOCK* status) {
    return NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, status, code, in, inLength, out, outLength);
}

PROBE_API BOOL ProbeClose(HANDLE handle) { return CloseHandle(handle); }

PROBE_API DWORD ProbeVersion() { return GetVersion(); }

PROBE_API LONG ProbeRegistryWrite(const char* subKey, const char* name, DWORD value) {
    HKEY key;
    LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr);
    if (result != ERROR_SUCCESS) return result;
    result = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
    return result;
}

PROBE_API DWORD ProbeReport(DWORD code, const char* text, DWORD number) {
    return VlmMgmtReportError(code, text, number);
}

PROBE_API DWORD ProbeReadPhysMem(DWORD address, DWORD length, void* buffer) {
    return ReadPhysMem(address, length, buffer);
}

PROBE_API DWORD ProbeSlot(BYTE bus, BYTE device, BYTE function, DWORD* slot) {
    return getPciIdeSlot(bus, device, function, slot);
}

// So that the host's loader, which looks the entry point up by this name, can load the probe too.
PROBE_API DWORD SubServiceControl(WORD code, void* parameter) { return code == 0 ? GetVersion() : 0; }
