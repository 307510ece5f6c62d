#include "health/wear_gauge.h"

void stepWearCountdown(ControllerRecord* controller, AtaDiskRecord* disk) {
    AtaDiskPublished& p = disk->published;
    // Interval 0 is the discovery poll, before any refresh has set the controller's interval: read the log now.
    if (controller->pollIntervalSeconds == 0) p.wearCountdown = 1;
    if (p.wearCountdown == 0) {
        // The refresh restores the configured interval into the controller at its start; the clamp lasts one
        // refresh and keeps a long interval from reloading a countdown of 0.
        if (controller->pollIntervalSeconds > kWearReadPeriodSeconds)
            controller->pollIntervalSeconds = kWearReadPeriodSeconds;
        p.wearCountdown = kWearReadPeriodSeconds / controller->pollIntervalSeconds;
    }
    p.wearCountdown = p.wearCountdown - 1;
}

DWORD evaluateWear(AtaDiskRecord* disk) {
    AtaDiskPublished& p = disk->published;
    DWORD result = checkWearLogDirectory(disk);
    if (p.mediaType != kWearSolidStateMedia || p.wearLogSupported != kMarkYes) return result;
    if (p.wearCountdown == 0) {
        result = readWearLog(disk);
        if (result != 0) return result;
    }
    // Between reads the stored counters are assessed again, so a disk's wear state follows its last page.
    assessWear(disk);
    return 0;
}
