#include <bit>

#include "health/wear_gauge.h"

namespace {

// The estimate is made in single precision, operation by operation, with the single-precision value nearest to
// 1/10000. The published hours are those of this arithmetic, which differs from an exact one by many hours when
// powerOnHours is large and wearUsed small.
constexpr float kHundredthPercent = std::bit_cast<float>(0x38D1B717u);
static_assert(kHundredthPercent > 0.99999e-4f && kHundredthPercent < 1.00001e-4f);

}  // namespace

void checkWearRange(AtaDiskRecord* disk) {
    AtaDiskPublished& p = disk->published;
    // The no-value marker itself is out of range: counters left unknown by a failed read count as invalid too.
    if (p.powerOnHours == kWearHoursOutOfRange || p.wearUsed >= kWearUsedOutOfRange) {
        p.powerOnHours = kUnknown32;
        p.wearUsed = kUnknown32;
        p.wearDataInvalid = 1;
    }
}

DWORD wearRemainingHours(DWORD powerOnHours, DWORD wearUsed) {
    if (powerOnHours == 0 || powerOnHours == kUnknown32 || wearUsed == 0 || wearUsed == kUnknown32) return kUnknown32;
    float used = float(wearUsed) * kHundredthPercent;
    float hours = float(powerOnHours);
    float remaining = hours / used;
    remaining = remaining - hours;
    long long whole = static_cast<long long>(remaining);
    // Past all of its endurance a drive has no life left; a negative count would read as some four billion
    // hours, and -1 as the no-value marker.
    if (whole < 0) return 0;
    return DWORD(whole);
}

void assessWear(AtaDiskRecord* disk) {
    checkWearRange(disk);
    disk->published.remainingHours = wearRemainingHours(disk->published.powerOnHours, disk->published.wearUsed);
    classifyWear(disk);
}

void classifyWear(AtaDiskRecord* disk) {
    AtaDiskPublished& p = disk->published;
    DWORD days = p.remainingHours / 24;
    BYTE status = days > kWearShortLifeDays ? kWearStatusOk : kWearStatusLifeShort;
    if (p.powerOnHours == 0 || p.wearUsed == 0) status = kWearStatusOk;
    // The endurance thresholds look at the stored wearUsed as it is, the no-value marker included: a drive that
    // flagged itself worn out stays worn out even after its counters went out of range.
    if (p.wearUsed >= kWearUsed95) status = kWearStatusUsed95;
    if (p.wearUsed >= kWearUsed98) status = kWearStatusUsed98;
    if (p.wearUsed >= kWearUsedAll && p.wearOutFlag == 1) {
        status = kWearStatusWornOut;
        p.status = kDiskStatusWornOut;
    }
    if (p.wearDataInvalid == 1) status = kWearStatusOther;
    p.wearStatus = status;
    p.wearStatusCopy = status;
}
