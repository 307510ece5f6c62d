// The five device and version calls, routed to the installed provider (the simulated machine) or to the base.
#include <atomic>

#include "fault_trace.h"
#include "kernel.h"
#include "vlwin32_route.h"

namespace {

HANDLE WINAPI baseCreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
    // The layer has no file system and no devices of its own.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI baseDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                                LPDWORD returned, LPOVERLAPPED overlapped) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

NTSTATUS NTAPI baseNtDeviceIoControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                                         PIO_STATUS_BLOCK status, ULONG code, PVOID in, ULONG inLength, PVOID out,
                                         ULONG outLength) {
    return STATUS_INVALID_HANDLE;
}

// Windows 7 SP1 (6.1, build 7601): major version in the low byte, minor in the next, build in the high word.
DWORD WINAPI baseGetVersion(void) { return 0x1DB10106u; }

const Vlw32OsCalls kBase = {
    baseCreateFileA, baseDeviceIoControl, vlw32::closeKernelHandle, baseNtDeviceIoControlFile, baseGetVersion,
};

std::atomic<const Vlw32OsCalls*> g_provider{nullptr};

const Vlw32OsCalls& active() {
    const Vlw32OsCalls* p = g_provider.load(std::memory_order_acquire);
    return p != nullptr ? *p : kBase;
}

}  // namespace

extern "C" const Vlw32OsCalls* vlw32BaseOsCalls(void) { return &kBase; }

extern "C" void vlw32SetOsProvider(const Vlw32OsCalls* calls) { g_provider.store(calls, std::memory_order_release); }

// A provider may leave a call null; that call then keeps the base behaviour.
extern "C" HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                     DWORD disposition, DWORD flags, HANDLE templateFile) {
    const Vlw32OsCalls& calls = active();
    auto call = calls.createFileA ? calls.createFileA : kBase.createFileA;
    return call(path, access, share, attributes, disposition, flags, templateFile);
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inLength, LPVOID out,
                                       DWORD outLength, LPDWORD returned, LPOVERLAPPED overlapped) {
    const Vlw32OsCalls& calls = active();
    auto call = calls.deviceIoControl ? calls.deviceIoControl : kBase.deviceIoControl;
    return call(device, code, in, inLength, out, outLength, returned, overlapped);
}

extern "C" BOOL WINAPI CloseHandle(HANDLE object) {
    if (vlw32::injectedHandleFailure("CloseHandle", object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const Vlw32OsCalls& calls = active();
    auto call = calls.closeHandle ? calls.closeHandle : kBase.closeHandle;
    return call(object);
}

extern "C" NTSTATUS NTAPI NtDeviceIoControlFile(HANDLE file, HANDLE event, PIO_APC_ROUTINE apc, PVOID apcContext,
                                                PIO_STATUS_BLOCK status, ULONG code, PVOID in, ULONG inLength,
                                                PVOID out, ULONG outLength) {
    const Vlw32OsCalls& calls = active();
    auto call = calls.ntDeviceIoControlFile ? calls.ntDeviceIoControlFile : kBase.ntDeviceIoControlFile;
    return call(file, event, apc, apcContext, status, code, in, inLength, out, outLength);
}

extern "C" DWORD WINAPI GetVersion(void) {
    const Vlw32OsCalls& calls = active();
    auto call = calls.getVersion ? calls.getVersion : kBase.getVersion;
    return call();
}
