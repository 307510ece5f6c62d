// vlstrutl.dll, the agent support library as the product ships it on Windows.
#include <windows.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/vlstrutl.h"
#include "platform/windows_words.h"

namespace {

const char kEventSource[] = "vlmide";

// The raw firmware provider 'FIRM' offers the legacy BIOS area as two tables named by their physical addresses,
// each 0x20000 bytes long. It is the only physical memory that user mode may read, and the only memory the
// option-ROM scan asks for.
const DWORD kFirmwareProvider = 0x4649524Du;  // 'FIRM'
const DWORD kRomAreaStart = 0xC0000u;
const DWORD kRomAreaEnd = 0x100000u;
const DWORD kFirmwareTableSize = 0x20000u;

// Copies [address, address + length), which lies inside one firmware table, into out.
DWORD readFirmwareTable(DWORD tableAddress, DWORD address, DWORD length, BYTE* out) {
    UINT size = GetSystemFirmwareTable(kFirmwareProvider, tableAddress, nullptr, 0);
    if (size == 0) {
        // No such table: a UEFI machine without a compatibility module, or a system without the provider.
        DWORD error = GetLastError();
        return error ? error : ERROR_NOT_SUPPORTED;
    }
    std::vector<BYTE> table(size);
    UINT written = GetSystemFirmwareTable(kFirmwareProvider, tableAddress, table.data(), size);
    if (written == 0 || written > size) {
        DWORD error = GetLastError();
        return error ? error : ERROR_NOT_SUPPORTED;
    }
    // A shorter table than asked for holds only what it holds; the rest is not read as zeros.
    DWORD offset = address - tableAddress;
    if (uint64_t(offset) + length > written) return ERROR_INVALID_PARAMETER;
    std::memcpy(out, table.data() + offset, length);
    return 0;
}

// The event type that agrees with the severity in an event code's top two bits (and so with its message).
WORD eventTypeOf(DWORD code) {
    switch (code >> 30) {
        case 3: return EVENTLOG_ERROR_TYPE;
        case 2: return EVENTLOG_WARNING_TYPE;
        case 1: return EVENTLOG_INFORMATION_TYPE;
        default: return EVENTLOG_SUCCESS;
    }
}

}  // namespace

VLSTRUTL_API DWORD VlmMgmtReportError(DWORD code, const char* text, DWORD number) {
    HANDLE source = RegisterEventSourceA(nullptr, kEventSource);
    if (!source) return GetLastError();
    char numberText[16];
    std::snprintf(numberText, sizeof numberText, "%lu", static_cast<unsigned long>(number));
    // Always three insertion strings, "-" for a missing text or a number without a name: the message table's %1,
    // %2 and %3 read right for every code.
    const char* name = eventNumberName(code, number);
    const char* strings[3] = {text ? text : "-", numberText, name ? name : "-"};
    const WORD count = 3;
    // The code is the event id, so that an operator's filter on one failure sees exactly its reports; its
    // severity bits are the message table's, and the Event Viewer's level follows them.
    BOOL reported = ReportEventA(source, eventTypeOf(code), 0, code, nullptr, count, 0, strings, nullptr);
    DWORD result = reported ? 0 : GetLastError();
    DeregisterEventSource(source);
    return result;
}

VLSTRUTL_API DWORD ReadPhysMem(DWORD address, DWORD length, void* buffer) {
    if (!buffer || length == 0) return ERROR_INVALID_PARAMETER;
    if (address < kRomAreaStart || uint64_t(address) + length > kRomAreaEnd) return ERROR_INVALID_PARAMETER;
    // Read whole into a scratch copy: the caller's buffer is written only when every byte was read.
    std::vector<BYTE> copy(length);
    DWORD done = 0;
    while (done < length) {
        DWORD at = address + done;
        DWORD table = kRomAreaStart + (at - kRomAreaStart) / kFirmwareTableSize * kFirmwareTableSize;
        DWORD piece = length - done;
        if (at + piece > table + kFirmwareTableSize) piece = table + kFirmwareTableSize - at;
        DWORD result = readFirmwareTable(table, at, piece, copy.data() + done);
        if (result != 0) return result;
        done += piece;
    }
    std::memcpy(buffer, copy.data(), length);
    return 0;
}

VLSTRUTL_API DWORD getPciIdeSlot(BYTE bus, BYTE device, BYTE function, DWORD* slot) {
    if (!slot) return ERROR_INVALID_PARAMETER;
    HDEVINFO devices = SetupDiGetClassDevsA(nullptr, "PCI", nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    if (devices == INVALID_HANDLE_VALUE) return GetLastError();
    // For PCI functions the bus driver reports the address as (device << 16) | function, and the slot as the
    // UI number that the firmware's slot tables give it.
    DWORD wantedAddress = (DWORD(device) << 16) | function;
    DWORD result = ERROR_FILE_NOT_FOUND;
    SP_DEVINFO_DATA info;
    for (DWORD index = 0;; index++) {
        info.cbSize = sizeof info;
        if (!SetupDiEnumDeviceInfo(devices, index, &info)) break;
        DWORD busNumber = 0, address = 0, uiNumber = 0;
        if (!SetupDiGetDeviceRegistryPropertyA(devices, &info, SPDRP_BUSNUMBER, nullptr,
                                               reinterpret_cast<BYTE*>(&busNumber), sizeof busNumber, nullptr) ||
            !SetupDiGetDeviceRegistryPropertyA(devices, &info, SPDRP_ADDRESS, nullptr,
                                               reinterpret_cast<BYTE*>(&address), sizeof address, nullptr))
            continue;
        if (busNumber != bus || address != wantedAddress) continue;
        if (SetupDiGetDeviceRegistryPropertyA(devices, &info, SPDRP_UI_NUMBER, nullptr,
                                              reinterpret_cast<BYTE*>(&uiNumber), sizeof uiNumber, nullptr)) {
            *slot = uiNumber;
            result = 0;
        }
        break;
    }
    SetupDiDestroyDeviceInfoList(devices);
    return result;
}
