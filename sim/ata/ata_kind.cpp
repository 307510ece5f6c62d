#include "ata/ata_kind.h"

// "ataDisks" and "wearLogs"; the "smartVerdict" and "wearLog" changes.
void simRegisterAtaKind(SimDeviceKinds& kinds) {
    simAddAtaDiskSection(kinds);
    simAddWearLogSection(kinds);
    simAddAtaDiskChanges(kinds);
}
