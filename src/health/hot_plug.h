// CSMI hot-plug reconciliation: runs on every wake of the worker, outside the data-set mutex.
#pragma once

#include "dataset/records.h"

DWORD reconcileHotPlug(DataSet* dataSet);
