// What vlmide-sim shows between start-up and the end: each changed field with its old and new value as words,
// values added and removed, values that cannot be decoded by their bytes, and the data set appearing or going.
#include <gtest/gtest.h>

#include "record_fixtures.h"
#include "views/dataset_diff.h"

namespace {

std::vector<RegistryKeyCopy> keysWith(const std::vector<RegistryValueCopy>& disks) {
    return {{"SYSTEM\\VelmarStorage\\Ide", true, true, {{"MibStats", REG_BINARY, {14, 2, 60, 0, 0, 0}}}},
            {"SYSTEM\\VelmarStorage\\Ide\\AtaDisk", true, true, disks}};
}

TEST(DataSetChanges, FieldsAddedRemovedAndRawValues) {
    AtaDiskPublished before = sampleDisk();
    AtaDiskPublished after = before;
    after.wearStatus = 5;
    after.wearUsed = 9850;
    AtaDiskPublished added = sampleDisk();
    setText(added.serialNumber, "NEW1");
    struct Case {
        const char* what;
        DecodedDataSet before;
        DecodedDataSet after;
        std::vector<std::string> changes;
    } cases[] = {
        {"nothing",
         decodeDataSet(0, keysWith({{"AtaDisk000", REG_BINARY, recordBytes(before)}})),
         decodeDataSet(0, keysWith({{"AtaDisk000", REG_BINARY, recordBytes(before)}})),
         {}},
        {"two fields, as words",
         decodeDataSet(0, keysWith({{"AtaDisk000", REG_BINARY, recordBytes(before)}})),
         decodeDataSet(0, keysWith({{"AtaDisk000", REG_BINARY, recordBytes(after)}})),
         {"AtaDisk000.wearStatus: 4 95% or more used -> 5 98% or more used", "AtaDisk000.wearUsed: 9612 -> 9850"}},
        {"a disk added and one removed",
         decodeDataSet(0, keysWith({{"AtaDisk000", REG_BINARY, recordBytes(before)}})),
         decodeDataSet(0, keysWith({{"AtaDisk001", REG_BINARY, recordBytes(added)}})),
         {"AtaDisk000: removed", "AtaDisk001: added (VELMAR SSD 240 NEW1 Disk 1)"}},
        {"a value that cannot be decoded",
         decodeDataSet(0, keysWith({{"AtaDisk000", REG_BINARY, {1, 2}}})),
         decodeDataSet(0, keysWith({{"AtaDisk000", REG_BINARY, {1, 3}}})),
         {"AtaDisk000: REG_BINARY 01 02 -> REG_BINARY 01 03"}},
        {"the data set goes",
         decodeDataSet(0, keysWith({})),
         decodeDataSet(ERROR_FILE_NOT_FOUND, {}),
         {"data set: no longer present (2 ERROR_FILE_NOT_FOUND)", "MibStats: removed"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.changes, dataSetChanges(c.before, c.after)) << c.what;
}

}  // namespace
