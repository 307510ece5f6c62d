// Publication of the DataSet as REG_BINARY values in volatile keys under HKLM\SYSTEM. Every operation returns 0 or
// a registry error, reported once where it is detected.
#pragma once

#include "dataset/records.h"

DWORD resetKeyTree();
DWORD resetKey(HKEY systemKey, unsigned slot);
DWORD publishAll(const DataSet* dataSet);
// *written, when given, says whether "MibStats" was set; the result is that of opening its key.
DWORD publishHeader(const DataSetHeader* header, bool* written = nullptr);
DWORD publishRevisions();

DWORD writeIdentificationValues(const DataSet* dataSet, HKEY systemKey);
DWORD writeControllerValues(const DataSet* dataSet, HKEY systemKey);
DWORD writeAtaDiskValues(const DataSet* dataSet, HKEY systemKey);
DWORD writeAtapiDeviceValues(const DataSet* dataSet, HKEY systemKey);
DWORD writeLogicalDriveValues(const DataSet* dataSet, HKEY systemKey);

// The AtaDisk key's reset that hot-plug reconciliation asks for when a controller's attached devices and disk
// records disagree. Reconciliation runs outside the data-set mutex and on wakes that may publish nothing, so it only
// marks the reset; the next writing of the disk list carries it out (the key emptied, then the disk values written
// afresh) while the worker holds the mutex. So a reader never finds the key emptied by a wake, and after a stop the
// last published values stay. The mark is cleared only by a re-creation of the key that succeeded; several marks
// before it give one reset.
void markAtaDiskReset();
bool ataDiskResetDue();
void ataDiskKeyRecreated();

// The shrink-aware writers remember the count of their last write for the life of the loaded library.
int32_t previousAtaDiskCount();
int32_t previousLogicalDriveCount();

constexpr char kValueMibStats[] = "MibStats";
constexpr char kValueSoftwareRevisions[] = "SoftwareRevisions";
constexpr SoftwareRevisionsPublished kSoftwareRevisions = {1, 11, 0};
