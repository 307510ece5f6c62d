// The list, set and string rules of the inventory's records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dataset/ata_string.h"
#include "dataset/record_lists.h"
#include "system_fixture.h"

namespace {

std::vector<int> controllerOrder(const ControllerRecord* head) {
    std::vector<int> order;
    for (; head != nullptr; head = head->next) order.push_back(head->published.controllerIndex);
    return order;
}

class RecordListTest : public SystemTest {
protected:
    void TearDown() override {
        releaseControllers(dataSet.controllers);
        SystemTest::TearDown();
    }
    DataSet dataSet{};
};

TEST_F(RecordListTest, InsertionKeepsAscendingIndexAndPutsEqualIndexInFront) {
    ControllerRecord* three = addController(&dataSet, 3);
    addController(&dataSet, 1);
    ControllerRecord* firstTwo = addController(&dataSet, 2);
    EXPECT_EQ(controllerOrder(dataSet.controllers), (std::vector<int>{1, 2, 3}));
    ControllerRecord* secondTwo = addController(&dataSet, 2);
    EXPECT_EQ(controllerOrder(dataSet.controllers), (std::vector<int>{1, 2, 2, 3}));
    EXPECT_EQ(dataSet.controllers->next, secondTwo);
    EXPECT_EQ(secondTwo->next, firstTwo);
    EXPECT_EQ(firstTwo->next, three);
}

TEST_F(RecordListTest, FindControllerByPortReturnsTheEarlierController) {
    ControllerRecord* first = addController(&dataSet, 0);
    ControllerRecord* second = addController(&dataSet, 1);
    first->primaryPort = 0;
    first->secondaryPort = 1;
    second->primaryPort = 1;
    EXPECT_EQ(findControllerByPort(dataSet.controllers, 1), first);
    EXPECT_EQ(findControllerByPort(dataSet.controllers, 0), first);
    EXPECT_EQ(findControllerByPort(dataSet.controllers, 7), nullptr);
}

TEST_F(RecordListTest, RemoveDiskUnlinksFirstAndOnlyDisks) {
    ControllerRecord* c = addController(&dataSet, 0);
    AtaDiskRecord* a = addDisk(c);
    AtaDiskRecord* b = addDisk(c);
    ASSERT_EQ(c->disks, a);
    removeDisk(c, a);
    EXPECT_EQ(c->disks, b);
    removeDisk(c, b);
    EXPECT_EQ(c->disks, nullptr);
}

TEST_F(RecordListTest, FindersMatchIndexAndPhy) {
    ControllerRecord* c = addController(&dataSet, 0, kKindCsmiRaid);
    AtaDiskRecord* withoutHandle = addDisk(c);
    AtaDiskRecord* onPhy2 = addDisk(c);
    ASSERT_EQ(allocRecord(&onPhy2->handle), 0u);
    onPhy2->handle->phyIndex = 2;
    onPhy2->handle->osHandle = INVALID_HANDLE_VALUE;
    EXPECT_EQ(findDiskByPhy(c->disks, 2), onPhy2);
    // The disk without a handle is skipped, not read through a null handle; phy 0 matches nothing.
    EXPECT_EQ(findDiskByPhy(c->disks, 0), nullptr);
    EXPECT_EQ(findByIndex(c->disks, withoutHandle->published.diskIndex), withoutHandle);
    LogicalDriveRecord* l5 = addLogicalDrive(c, 5);
    addLogicalDrive(c, 1);
    EXPECT_EQ(findByIndex(c->logicalDrives, 5), l5);
    c->logicalDrives = removeAndRelease(c->logicalDrives, l5);
    EXPECT_EQ(findByIndex(c->logicalDrives, 5), nullptr);
    ASSERT_NE(c->logicalDrives, nullptr);
    EXPECT_EQ(c->logicalDrives->published.logicalDriveIndex, 1);
}

TEST_F(RecordListTest, PruneKeepsControllersWithDisksOrAtapiDevicesAndTheirIndexes) {
    addDisk(addController(&dataSet, 0));
    addController(&dataSet, 1);
    addAtapiDevice(addController(&dataSet, 2), 0);
    long live = vlw32LiveBlocks();
    dataSet.controllers = pruneControllers(dataSet.controllers);
    EXPECT_EQ(controllerOrder(dataSet.controllers), (std::vector<int>{0, 2}));
    EXPECT_EQ(vlw32LiveBlocks(), live - 1) << "the pruned controller is released";
}

TEST_F(RecordListTest, PruneOfAnEmptyHeadMovesTheHead) {
    addController(&dataSet, 0);
    addDisk(addController(&dataSet, 1));
    dataSet.controllers = pruneControllers(dataSet.controllers);
    EXPECT_EQ(controllerOrder(dataSet.controllers), (std::vector<int>{1}));
}

TEST_F(RecordListTest, NewDiskStartsWithTheValuesOfAnUnpolledDisk) {
    AtaDiskRecord* d = addDisk(addController(&dataSet, 4, kKindCsmiRaid));
    const AtaDiskPublished& p = d->published;
    EXPECT_EQ(p.controllerIndex, 4);
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.condition, 1);
    EXPECT_EQ(p.smartCapable, 1);
    EXPECT_EQ(p.wearStatus, 1);
    EXPECT_EQ(p.wearLogSupported, 0);
    EXPECT_EQ(DWORD(p.powerOnHours), 0xFFFFFFFFu);
    EXPECT_EQ(DWORD(p.wearUsed), 0xFFFFFFFFu);
    EXPECT_EQ(DWORD(p.remainingHours), 0xFFFFFFFFu);
    EXPECT_EQ(p.wearStatusCopy, 2);
    EXPECT_EQ(p.raidMembership, 3);
    EXPECT_EQ(p.spareMark, 3);
}

TEST_F(RecordListTest, DiskIndexWrapsAfter256Disks) {
    BYTE first = takeDiskIndex();
    for (int i = 0; i < 255; ++i) takeDiskIndex();
    EXPECT_EQ(takeDiskIndex(), first) << "the 257th index since the first equals the first";
    AtaDiskRecord* d = addDisk(addController(&dataSet, 0));
    EXPECT_EQ(d->published.diskIndex, static_cast<BYTE>(first + 1));
}

TEST_F(RecordListTest, CreationFailureLeavesNothing) {
    long live = vlw32LiveBlocks();
    ControllerRecord* c = reinterpret_cast<ControllerRecord*>(1);
    vlw32FailAllocation(1);
    EXPECT_EQ(createController(&c), 8u);
    EXPECT_EQ(c, nullptr);
    AtaDiskRecord* d = reinterpret_cast<AtaDiskRecord*>(1);
    vlw32FailAllocation(1);
    EXPECT_EQ(createAtaDisk(0, &d), 8u);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(vlw32LiveBlocks(), live);
}

struct SetCase {
    std::vector<BYTE> before;  // count, then members
    BYTE value;
    int32_t result;
    std::vector<BYTE> after;
};

TEST(ByteSetTest, AddToSetTable) {
    const SetCase cases[] = {
        {{2, 3, 7}, 5, 0, {3, 3, 5, 7}},
        {{2, 3, 7}, 7, 0, {3, 3, 7, 7}},
        {{2, 3, 7}, 1, 0, {3, 1, 3, 7}},
        {{2, 3, 7}, 9, 0, {3, 3, 7, 9}},
        {{0}, 4, 0, {1, 4}},
        {{8, 1, 2, 3, 4, 5, 6, 7, 8}, 0, -1, {8, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const SetCase& c : cases) {
        BYTE set[kByteSetSize] = {};
        std::memcpy(set, c.before.data(), c.before.size());
        BYTE expected[kByteSetSize] = {};
        std::memcpy(expected, c.after.data(), c.after.size());
        EXPECT_EQ(addToSet(set, kByteSetCapacity, c.value), c.result) << "adding " << int(c.value);
        EXPECT_EQ(std::memcmp(set, expected, kByteSetSize), 0) << "adding " << int(c.value);
    }
}

struct AtaStringCase {
    const char* source;  // as stored by the device (byte-swapped pairs)
    unsigned length;
    std::vector<char> field;  // the length + 1 bytes afterwards
};

TEST(AtaStringTest, ConversionTable) {
    const AtaStringCase cases[] = {
        {"BA 1    ", 8, {'A', 'B', '1', '\0', ' ', ' ', ' ', ' ', '\0'}},
        // Leading blanks are dropped by moving the text; the old tail stays behind the terminator.
        {"  BA    ", 8, {'A', 'B', '\0', 'B', ' ', ' ', ' ', ' ', '\0'}},
        {"        ", 8, {'\0', ' ', ' ', ' ', ' ', ' ', ' ', ' ', '\0'}},
        // Only blanks are trimmed: NUL padding is kept as the device sent it.
        {"BA\0\0  ", 6, {'A', 'B', '\0', '\0', '\0', ' ', '\0'}},
        {"2143", 4, {'1', '2', '3', '4', '\0'}},
    };
    for (const AtaStringCase& c : cases) {
        char field[64] = {};
        ataString(field, reinterpret_cast<const BYTE*>(c.source), c.length);
        EXPECT_EQ(std::vector<char>(field, field + c.length + 1), c.field) << "source \"" << c.source << "\"";
    }
}

TEST(AtaStringTest, FortyBlanksGiveAnEmptyText) {
    BYTE blanks[40];
    std::memset(blanks, ' ', sizeof blanks);
    char field[41] = {};
    ataString(field, blanks, 40);
    EXPECT_EQ(field[0], '\0');
    for (int i = 1; i < 40; ++i) EXPECT_EQ(field[i], ' ') << i;
    EXPECT_EQ(field[40], '\0');
}

TEST(AtaStringTest, TrimTrailingBlanks) {
    const std::pair<const char*, const char*> cases[] = {
        {"DVD  ", "DVD"}, {"A B ", "A B"}, {"    ", ""}, {"", ""}, {" X", " X"}};
    for (const auto& [in, out] : cases) {
        char text[16] = {};
        std::strcpy(text, in);
        EXPECT_STREQ(trimTrailingBlanks(text), out);
    }
}

}  // namespace
