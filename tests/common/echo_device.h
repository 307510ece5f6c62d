// A simulated device for the tests of the seam between the system and the machine: it echoes its input reversed,
// refuses one control code with ERROR_INVALID_FUNCTION and a partial count (as a driver may), answers one NT
// control code with a fixed information count, and counts its opens.
#pragma once

#include <atomic>

#include "machine/machine.h"

struct EchoDevice : SimDevice {
    DWORD refusedCode;
    ULONG ntCode;
    ULONG_PTR ntInformation;
    DWORD openError = 0;
    std::atomic<unsigned> opened{0};

    EchoDevice(DWORD refused, ULONG nt, ULONG_PTR information)
        : refusedCode(refused), ntCode(nt), ntInformation(information) {}
    DWORD open() override {
        opened++;
        return openError;
    }
    DWORD deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned) override {
        if (code == refusedCode) {
            *returned = 3;
            return ERROR_INVALID_FUNCTION;
        }
        DWORD n = inLength < outLength ? inLength : outLength;
        for (DWORD i = 0; i < n; i++) static_cast<BYTE*>(out)[i] = static_cast<const BYTE*>(in)[inLength - 1 - i];
        *returned = n;
        return 0;
    }
    NTSTATUS ntDeviceIoControl(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                               ULONG_PTR* information) override {
        if (code != ntCode) return STATUS_INVALID_DEVICE_REQUEST;
        *information = ntInformation;
        return STATUS_SUCCESS;
    }
};
