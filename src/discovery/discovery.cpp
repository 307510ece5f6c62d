#include "discovery/discovery.h"

#include "discovery/controller_enumeration.h"

DWORD discoverControllers(DataSet* dataSet) { return enumerateControllers(dataSet); }
// Drives are not walked yet: no disk is found, so start-up prunes every controller.
DWORD discoverDisks(DataSet* dataSet) { return 0; }
// ATAPI devices are not looked for yet: the stage finds nothing and succeeds.
DWORD discoverAtapiDevices(DataSet* dataSet) { return 0; }
