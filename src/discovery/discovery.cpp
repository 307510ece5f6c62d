#include "discovery/discovery.h"

// The machine's ports, drives and ATAPI devices are not walked yet: every stage finds nothing and succeeds, so
// start-up publishes an empty inventory and starts no worker.
DWORD discoverControllers(DataSet* dataSet) { return 0; }
DWORD discoverDisks(DataSet* dataSet) { return 0; }
DWORD discoverAtapiDevices(DataSet* dataSet) { return 0; }
