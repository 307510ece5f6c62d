#include "health/wear_log.h"

#include "platform/byte_order.h"
#include "device/device_access.h"
#include "health/wear_gauge.h"

namespace {

inline bool wordIsZero(const BYTE* page, DWORD offset) { return page[offset] == 0 && page[offset + 1] == 0; }

void markNoWearValues(AtaDiskPublished& p) {
    p.wearLogSupported = kMarkNo;
    p.wearStatus = kWearStatusOther;
    p.powerOnHours = kUnknown32;
    p.wearUsed = kUnknown32;
    p.remainingHours = kUnknown32;
}

}  // namespace

DWORD readLogPage(AtaDiskRecord* disk, BYTE logAddress, BYTE* page) {
    for (DWORD i = 0; i < kLogPageSize; ++i) page[i] = 0;
    void* block = nullptr;
    DWORD result = allocZeroed(kReadLogExtRequestSize, &block);
    if (result != 0) return result;
    BYTE* request = static_cast<BYTE*>(block);
    buildReadLogExt(request, logAddress);
    result = ataPassThrough(disk->handle, request, kReadLogExtInLength, request, kReadLogExtRequestSize);
    if (result == 0) {
        const BYTE* data = nullptr;
        DWORD length = 0;
        if (readLogExtPage(request, &data, &length) != 0) {
            result = kWearLogNotThere;
        } else {
            if (length > kLogPageSize) length = kLogPageSize;
            for (DWORD i = 0; i < length; ++i) page[i] = data[i];
        }
    }
    release(request);
    return result;
}

bool logDirectoryListsWearLog(const BYTE* directory) {
    return !wordIsZero(directory, kLogDirectoryVersion) && !wordIsZero(directory, kLogDirectoryWearPages);
}

bool wearSignatureAccepted(const BYTE* page) {
    for (DWORD i = 0; i < kWearSignatureSize; ++i) {
        BYTE expected = BYTE(kWearSignature[i]);
        if (page[kWearPageSignature + i] != expected) return page[kWearPageSignature + i] > expected;
    }
    return true;
}

void takeWearPage(AtaDiskRecord* disk, const BYTE* page) {
    AtaDiskPublished& p = disk->published;
    p.powerOnHours = readBe16(page, kWearPagePowerOnHours);
    p.wearUsed = readBe16(page, kWearPageEnduranceUsed);
    // A clear bit does not lower the flag: once the drive has called itself worn out, the disk stays so.
    if (page[kWearPageFlags] & kWearFlagWornOut) p.wearOutFlag = 1;
}

DWORD checkWearLogDirectory(AtaDiskRecord* disk) {
    AtaDiskPublished& p = disk->published;
    if (p.mediaType != kWearSolidStateMedia) {
        markNoWearValues(p);
        p.wearStatusCopy = kWearStatusOk;
        return kWearLogNotThere;
    }
    void* block = nullptr;
    DWORD result = allocZeroed(kLogPageSize, &block);
    if (result == 0) {
        BYTE* directory = static_cast<BYTE*>(block);
        result = readLogPage(disk, kLogAddressDirectory, directory);
        if (result == 0 && !logDirectoryListsWearLog(directory)) result = kWearLogNotThere;
        release(directory);
    }
    if (result == 0) {
        p.wearLogSupported = kMarkYes;
        return 0;
    }
    // No classification is made without the log, so wearStatusCopy keeps the last one made.
    markNoWearValues(p);
    return result;
}

DWORD readWearLog(AtaDiskRecord* disk) {
    void* block = nullptr;
    DWORD result = allocZeroed(kLogPageSize, &block);
    if (result != 0) return result;
    BYTE* page = static_cast<BYTE*>(block);
    result = readLogPage(disk, kLogAddressWear, page);
    if (result == 0 && !wearSignatureAccepted(page)) result = kWearLogNotThere;
    if (result == 0) takeWearPage(disk, page);
    release(page);
    return result;
}
