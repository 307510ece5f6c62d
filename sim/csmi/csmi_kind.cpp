#include "csmi/csmi_kind.h"

// "csmiControllers"; the controller's status and failure changes and the hot-plug and RAID set changes.
void simRegisterCsmiKind(SimDeviceKinds& kinds) {
    simAddCsmiSection(kinds);
    simAddCsmiChanges(kinds);
    simAddCsmiHotPlugChanges(kinds);
}
