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

// The shrink-aware writers remember the count of their last write for the life of the loaded library.
int32_t previousAtaDiskCount();
int32_t previousLogicalDriveCount();

constexpr char kValueMibStats[] = "MibStats";
constexpr char kValueSoftwareRevisions[] = "SoftwareRevisions";
constexpr SoftwareRevisionsPublished kSoftwareRevisions = {1, 11, 0};
