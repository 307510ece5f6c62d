// One refresh brings the DataSet up to date, rolls conditions up and publishes it.
#pragma once

#include "dataset/records.h"

// withRevisions: only the refresh that ends start-up writes "SoftwareRevisions". Returns 0 or a registry error.
DWORD refresh(DataSet* dataSet, bool withRevisions);
// kind 5: the controller status from CSMI (1 when it cannot be read).
BYTE csmiControllerStatus(const ControllerRecord* controller);
