#include "dataset/key_table.h"

namespace {

constexpr void put(DataSetKeyTable& table, unsigned slot, const char* path) {
    for (unsigned i = 0; path[i] != '\0' && i + 1 < kKeyTableSlotSize; ++i) table.slots[slot][i] = path[i];
}

constexpr DataSetKeyTable makeTable() {
    DataSetKeyTable table{};
    put(table, kSlotRoot, "VelmarStorage");
    put(table, kSlotRootAgain, "VelmarStorage");
    put(table, kSlotIde, "VelmarStorage\\Ide");
    put(table, kSlotDevice, "VelmarStorage\\Ide\\Device");
    put(table, kSlotController, "VelmarStorage\\Ide\\Controller");
    put(table, kSlotAtaDisk, "VelmarStorage\\Ide\\AtaDisk");
    put(table, kSlotAtapiDevice, "VelmarStorage\\Ide\\AtapiDevice");
    put(table, kSlotLogicalDrive, "VelmarStorage\\Ide\\LogicalDrive");
    return table;
}

}  // namespace

constinit const DataSetKeyTable kDataSetKeyTable = makeTable();
