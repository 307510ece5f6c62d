#include "discovery/disk_name.h"

#include <cstdio>
#include <cstring>

#include "dataset/records.h"

static_assert(sizeof AtaDiskPublished{}.osDiskName == kDiskNameSize);
static_assert(sizeof LogicalDrivePublished{}.osDiskName == kDiskNameSize);

DWORD formatDiskName(const DeviceHandle* handle, DWORD offset, char* text) {
    if (handle == nullptr) return kUnknown32;
    // A drive number with an offset large enough to need more than 11 characters is cut, never written past the
    // field; with drive numbers below 255 and logical drives 0 to 7 it never happens.
    char name[32];
    std::snprintf(name, sizeof name, "Disk %u", static_cast<unsigned>(handle->driveNumber + offset));
    std::memset(text, 0, kDiskNameSize);
    std::memcpy(text, name, strnlen(name, kDiskNameSize - 1));
    return 0;
}
