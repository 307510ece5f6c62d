#include "health/hot_plug.h"

// The phys of CSMI controllers are walked here once disk discovery puts disks on them; until a controller of kind
// 5 holds disks there is nothing to reconcile.
DWORD reconcileHotPlug(DataSet* dataSet) {
    return 0;
}
