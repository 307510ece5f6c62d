// A SCSI port's ControllerKind, its adapter's bus type and its I/O base address, read afresh on every call from
// the hardware map and the port itself.
#include <cstdio>

#include "device/device_access.h"
#include "device/device_codes.h"
#include "device/storage_query_layout.h"
#include "platform/vlmmdisk.h"

namespace {

constexpr const char kPortKeyFormat[] = "Hardware\\DeviceMap\\Scsi\\Scsi Port %d";
constexpr DWORD kPortKeySize = 64;
constexpr const char kDriverValue[] = "Driver";
constexpr const char kIoAddressValue[] = "IOAddress";
constexpr DWORD kDriverBufferSize = 12;
constexpr DWORD kWindowsMajorWithStoragePorts = 5;  // majors above this ask the adapter its bus type first

struct DriverKindRow {
    DWORD kind;
    char name[9];
};

const DriverKindRow kDriverKindTable[] = {
    {kKindStandardIde, "Atapi"}, {kKindStandardIde, "vlmatapi"}, {kKindAta100, "rkv64xx"},
    {kKindXideRaid, "MegaIDE"},  {kKindXideRaid, "LsiCsb6"},
};
static_assert(sizeof kDriverKindTable / sizeof kDriverKindTable[0] == 5);

bool openPortKey(DWORD port, HKEY* key) {
    char path[kPortKeySize];
    std::snprintf(path, sizeof path, kPortKeyFormat, static_cast<int>(port));
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, key) == ERROR_SUCCESS;
}

// The registry holds whatever the driver's installer wrote: any type and length. Only a value that fits the
// buffer is read, and the text ends at the first NUL or at the buffer's last byte, so a value without its
// terminator is compared as the characters it holds and never run past.
DWORD kindFromDriverValue(HKEY key) {
    char driver[kDriverBufferSize] = {};
    DWORD size = kDriverBufferSize;
    DWORD type = 0;
    LSTATUS result = RegQueryValueExA(key, kDriverValue, nullptr, &type, reinterpret_cast<BYTE*>(driver), &size);
    if (result != ERROR_SUCCESS || size > kDriverBufferSize) return kKindNone;
    // A name of the buffer's size or longer (terminator counted) is none of the table's.
    if (size == kDriverBufferSize) return kKindNone;
    driver[size] = '\0';
    for (const DriverKindRow& row : kDriverKindTable)
        if (lstrcmpiA(driver, row.name) == 0) return row.kind;
    return kKindNone;
}

// A CSMI driver goes by many names; what marks its port is that it answers the CSMI driver information request,
// which CsmiSasOpenHandle sends before it gives a handle.
bool answersCsmi(DWORD port) {
    HANDLE probe = nullptr;
    if (CsmiSasOpenHandle(port, &probe) != 0) return false;
    CloseHandle(probe);
    return true;
}

DWORD kindOfPort(DWORD port, bool answeredCsmi) {
    if ((GetVersion() & 0xFFu) > kWindowsMajorWithStoragePorts) {
        BYTE busType = adapterBusType(port);
        if (busType == kBusTypeAta || busType == kBusTypeSata) return kKindStoragePort;
    }
    HKEY key;
    if (!openPortKey(port, &key)) return kKindNone;
    DWORD kind = kindFromDriverValue(key);
    RegCloseKey(key);
    if (kind == kKindNone && (answeredCsmi || answersCsmi(port))) kind = kKindCsmiRaid;
    return kind;
}

}  // namespace

DWORD resolveKind(DWORD port) { return kindOfPort(port, false); }

DWORD resolveCsmiPortKind(DWORD port) { return kindOfPort(port, true); }

BYTE adapterBusType(DWORD port) {
    BYTE busType = kBusTypeMaxReserved;
    char path[kDevicePathSize];
    std::snprintf(path, sizeof path, kScsiPortPathFormat, static_cast<unsigned>(port));
    HANDLE handle;
    if (openFile(path, &handle) != 0) return busType;
    BYTE buffer[kStorageQueryBufferSize] = {};
    writeLe32(buffer, kStorageQueryPropertyId, kStorageAdapterProperty);
    writeLe32(buffer, kStorageQueryType, kPropertyStandardQuery);
    if (storageQuery(handle, sizeof buffer, buffer) == 0) busType = buffer[kAdapterDescriptorBusType];
    CloseHandle(handle);
    return busType;
}

DWORD portIoAddress(DWORD port) {
    DWORD address = 0;
    HKEY key;
    if (!openPortKey(port, &key)) return 0;
    DWORD size = sizeof address;
    // The type is not checked; a value that cannot be read (missing, longer than 4 bytes) counts as 0.
    if (RegQueryValueExA(key, kIoAddressValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&address), &size) !=
        ERROR_SUCCESS)
        address = 0;
    RegCloseKey(key);
    return address;
}
