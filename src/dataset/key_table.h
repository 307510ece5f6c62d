// The data-set key table shared with the agent's other sub-services: 155 fixed slots of 128 bytes, each a key path
// relative to HKLM\SYSTEM. Slots of other sub-services are not known here and stay empty.
#pragma once

#include "vlwin32.h"

constexpr unsigned kKeyTableSlots = 155;
constexpr unsigned kKeyTableSlotSize = 128;

constexpr unsigned kSlotRoot = 0;
constexpr unsigned kSlotRootAgain = 8;
constexpr unsigned kSlotIde = 36;     // "MibStats", "SoftwareRevisions"
constexpr unsigned kSlotDevice = 37;  // Identification values
constexpr unsigned kSlotController = 134;
constexpr unsigned kSlotAtaDisk = 135;
constexpr unsigned kSlotAtapiDevice = 136;
constexpr unsigned kSlotLogicalDrive = 137;

struct DataSetKeyTable {
    char slots[kKeyTableSlots][kKeyTableSlotSize];  // NUL-terminated, zero-filled behind the terminator
};
static_assert(sizeof(DataSetKeyTable) == kKeyTableSlots * kKeyTableSlotSize);

extern const DataSetKeyTable kDataSetKeyTable;

inline const char* keyPath(unsigned slot) { return kDataSetKeyTable.slots[slot]; }
