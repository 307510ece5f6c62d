// Discovery stages of start-up, each 0 or the first failure.
#pragma once

#include "dataset/records.h"

DWORD discoverControllers(DataSet* dataSet);
DWORD discoverDisks(DataSet* dataSet);
DWORD discoverAtapiDevices(DataSet* dataSet);
