#include "discovery/discovery.h"

#include "discovery/controller_enumeration.h"
#include "discovery/disk_discovery.h"

DWORD discoverControllers(DataSet* dataSet) { return enumerateControllers(dataSet); }
DWORD discoverDisks(DataSet* dataSet) { return discoverAtaDisks(dataSet); }
// discoverAtapiDevices: atapi_discovery.cpp.
