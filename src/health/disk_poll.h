// One poll of an ATA disk's health: the wear gauge, then the drive's own SMART verdict, which together set the
// disk's status and condition.
#pragma once

#include "dataset/records.h"

// The result of the SMART status request: 0 when the verdict was obtained, else the transport's error. Status and
// condition are written in every case.
DWORD pollDisk(ControllerRecord* controller, AtaDiskRecord* disk);
