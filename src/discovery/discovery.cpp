#include "discovery/discovery.h"

#include "discovery/controller_enumeration.h"
#include "discovery/disk_discovery.h"

DWORD discoverControllers(DataSet* dataSet) { return enumerateControllers(dataSet); }
DWORD discoverDisks(DataSet* dataSet) { return discoverAtaDisks(dataSet); }
// ATAPI devices are not looked for yet: the stage finds nothing and succeeds.
DWORD discoverAtapiDevices(DataSet* dataSet) { return 0; }
