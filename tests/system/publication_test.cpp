// What the writers leave in the registry: names, counts, shrinking, failures, volatility.
#include <gtest/gtest.h>

#include <cstring>

#include "dataset/key_table.h"
#include "dataset/publish.h"
#include "dataset/record_lists.h"
#include "../common/published_keys.h"
#include "system_fixture.h"
#include "vlwin32_test.h"

namespace {

constexpr char kAtaDisk[] = "SYSTEM\\VelmarStorage\\Ide\\AtaDisk";
constexpr char kAtapi[] = "SYSTEM\\VelmarStorage\\Ide\\AtapiDevice";
constexpr char kLogical[] = "SYSTEM\\VelmarStorage\\Ide\\LogicalDrive";
constexpr char kDevice[] = "SYSTEM\\VelmarStorage\\Ide\\Device";

std::vector<std::string> numbered(const char* prefix, unsigned count, bool threeDigits) {
    std::vector<std::string> names;
    for (unsigned i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, threeDigits ? "%s%03X" : "%s%X", prefix, i);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class PublicationTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_EQ(resetKeyTree(), 0u);
        // The writers remember the counts of their last write for the life of the library: start each test from
        // an empty publication.
        DataSet empty{};
        ASSERT_EQ(publishAll(&empty), 0u);
        takeEvents();
    }
    void TearDown() override {
        releaseControllers(dataSet.controllers);
        SystemTest::TearDown();
    }
    void setDiskCount(unsigned count) {
        releaseControllers(dataSet.controllers);
        dataSet.controllers = nullptr;
        ControllerRecord* c = addController(&dataSet, 0);
        for (unsigned i = 0; i < count; ++i) addDisk(c);
    }
    DataSet dataSet{};
};

TEST_F(PublicationTest, ShrinkRecreatesTheKeyAndGrowthOnlyOpensIt) {
    setDiskCount(12);
    ASSERT_EQ(publishAll(&dataSet), 0u);
    EXPECT_EQ(valueNames(kAtaDisk), numbered("AtaDisk", 12, true));

    setDiskCount(10);
    ASSERT_EQ(publishAll(&dataSet), 0u);
    EXPECT_EQ(valueNames(kAtaDisk), numbered("AtaDisk", 10, true));
    EXPECT_EQ(previousAtaDiskCount(), 10);

    // A stray value survives growth: the key is only opened, never recreated, when the count grows.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kAtaDisk, &key), ERROR_SUCCESS);
    BYTE one = 1;
    ASSERT_EQ(RegSetValueExA(key, "Marker", 0, REG_BINARY, &one, 1), ERROR_SUCCESS);
    RegCloseKey(key);
    setDiskCount(12);
    ASSERT_EQ(publishAll(&dataSet), 0u);
    std::vector<std::string> expected = numbered("AtaDisk", 12, true);
    expected.push_back("Marker");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(valueNames(kAtaDisk), expected);
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(PublicationTest, ValueNamesAreHexRunningNumbersOfTheWalk) {
    ControllerRecord* c0 = addController(&dataSet, 0);
    ControllerRecord* c2 = addController(&dataSet, 2);
    for (int i = 0; i < 10; ++i) addDisk(c0);
    for (int i = 0; i < 7; ++i) addDisk(c2);
    for (int i = 0; i < 11; ++i) addAtapiDevice(c2, static_cast<BYTE>(i));
    ASSERT_EQ(publishAll(&dataSet), 0u);
    std::vector<std::string> disks = valueNames(kAtaDisk);
    ASSERT_EQ(disks.size(), 17u);
    EXPECT_EQ(disks[15], "AtaDisk00F");
    EXPECT_EQ(disks[16], "AtaDisk010");
    std::vector<std::string> atapi = valueNames(kAtapi);
    EXPECT_EQ(atapi, numbered("AtapiDevice", 11, false));
    EXPECT_NE(std::find(atapi.begin(), atapi.end(), "AtapiDeviceA"), atapi.end());
    // The seventeenth disk belongs to controller 2: its bytes carry that controller's index.
    std::vector<BYTE> last = readValue(kAtaDisk, "AtaDisk010");
    ASSERT_EQ(last.size(), sizeof(AtaDiskPublished));
    EXPECT_EQ(last[0], 2);
}

// Names are made once per position and kept for the refreshes that follow; past the 256th they are made each
// time. A walk that grows past the kept ones, repeats and shrinks back still names every value by its position.
TEST_F(PublicationTest, NamesPastTheKeptOnesFollowTheWalkAcrossRefreshes) {
    ControllerRecord* c0 = addController(&dataSet, 0);
    ControllerRecord* c1 = addController(&dataSet, 1);
    auto setDrives = [&](unsigned count) {
        for (ControllerRecord* c : {c0, c1}) {
            while (c->logicalDrives != nullptr) c->logicalDrives = removeAndRelease(c->logicalDrives, c->logicalDrives);
        }
        for (unsigned i = 0; i < count; ++i) addLogicalDrive(i < 150 ? c0 : c1, static_cast<BYTE>(i % 150));
    };
    for (unsigned count : {10u, 300u, 300u, 257u, 256u}) {
        setDrives(count);
        ASSERT_EQ(publishAll(&dataSet), 0u);
        EXPECT_EQ(valueNames(kLogical), numbered("LogicalDrive", count, true)) << count;
    }
    // The 151st drive is the first of controller 1, and the last one kept is still controller 1's.
    EXPECT_EQ(readValue(kLogical, "LogicalDrive096").at(0), 1);
    EXPECT_EQ(readValue(kLogical, "LogicalDrive0FF").at(0), 1);
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(PublicationTest, PrunedControllerLeavesNoGapInNames) {
    addDisk(addController(&dataSet, 0));
    addController(&dataSet, 1);
    addAtapiDevice(addController(&dataSet, 2), 0);
    dataSet.controllers = pruneControllers(dataSet.controllers);
    ASSERT_EQ(publishAll(&dataSet), 0u);
    EXPECT_EQ(valueNames(kController), (std::vector<std::string>{"Controller000", "Controller001"}));
    std::vector<BYTE> first = readValue(kController, "Controller000");
    std::vector<BYTE> second = readValue(kController, "Controller001");
    ASSERT_EQ(first.size(), 187u);
    ASSERT_EQ(second.size(), 187u);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(second[0], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&second[2])), "Unknown IDE Controller");
    EXPECT_EQ(second[100] | second[101] << 8 | second[102] << 16 | unsigned(second[103]) << 24, 0xFFFFFFFFu);
}

TEST_F(PublicationTest, OnlyValidIdentificationSlotsArePublished) {
    IdentificationSlot& slot = dataSet.identificationSlots[2];
    slot.valid = 1;
    slot.published.slotNumber = 2;
    slot.published.deviceType = 7;
    ASSERT_EQ(publishAll(&dataSet), 0u);
    EXPECT_EQ(valueNames(kDevice), (std::vector<std::string>{"Identification0"}));
    std::vector<BYTE> bytes = readValue(kDevice, "Identification0");
    ASSERT_EQ(bytes.size(), 132u);
    EXPECT_EQ(bytes[0], 2);
    EXPECT_EQ(bytes[112], 7);
}

TEST_F(PublicationTest, NoControllersOpensEveryKeyAndShrinkToNoDrivesEmptiesTheKey) {
    ControllerRecord* c = addController(&dataSet, 0, kKindCsmiRaid);
    addLogicalDrive(c, 0);
    addLogicalDrive(c, 1);
    ASSERT_EQ(publishAll(&dataSet), 0u);
    EXPECT_EQ(valueNames(kLogical).size(), 2u);
    releaseControllers(dataSet.controllers);
    dataSet.controllers = nullptr;
    ASSERT_EQ(publishAll(&dataSet), 0u);
    EXPECT_TRUE(keyExists(kLogical));
    EXPECT_TRUE(valueNames(kLogical).empty());
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(PublicationTest, DeletedControllerKeyIsReportedAndTheOtherWritersStillWrite) {
    ControllerRecord* c = addController(&dataSet, 0);
    addDisk(c);
    addAtapiDevice(c, 0);
    addLogicalDrive(c, 0);
    // Another party removes the key between two publications.
    HKEY system = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(system, keyPath(kSlotController)), ERROR_SUCCESS);
    RegCloseKey(system);

    EXPECT_EQ(publishAll(&dataSet), 2u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E03, "VelmarStorage\\Ide\\Controller", 2)}));
    EXPECT_EQ(valueNames(kAtaDisk), (std::vector<std::string>{"AtaDisk000"}));
    EXPECT_EQ(valueNames(kAtapi), (std::vector<std::string>{"AtapiDevice0"}));
    EXPECT_EQ(valueNames(kLogical), (std::vector<std::string>{"LogicalDrive000"}));
    // The writer created its key again and wrote its value: the next publication finds it.
    EXPECT_EQ(valueNames(kController), (std::vector<std::string>{"Controller000"}));
    EXPECT_EQ(publishAll(&dataSet), 0u);
    EXPECT_TRUE(takeEvents().empty());
}

struct MissingKeyCase {
    unsigned slot;
    const char* path;
    const char* firstValue;
};

// A list key that is missing (deleted by another party, or a reset whose create failed) is reported once by the
// writer that meets it, as any key it cannot open, and created again volatile with the list's values: the list
// is published again from that refresh on, not only after the next start-up.
TEST_F(PublicationTest, EveryListWriterCreatesItsMissingKeyAgainAfterReportingIt) {
    ControllerRecord* c = addController(&dataSet, 0);
    addDisk(c);
    addAtapiDevice(c, 0);
    addLogicalDrive(c, 0);
    dataSet.identificationSlots[0].valid = 1;
    const MissingKeyCase cases[] = {
        {kSlotDevice, kDevice, "Identification0"},        {kSlotController, kController, "Controller000"},
        {kSlotAtaDisk, kAtaDisk, "AtaDisk000"},           {kSlotAtapiDevice, kAtapi, "AtapiDevice0"},
        {kSlotLogicalDrive, kLogical, "LogicalDrive000"},
    };
    for (const MissingKeyCase& k : cases) {
        ASSERT_EQ(publishAll(&dataSet), 0u);
        HKEY system = nullptr;
        ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteKeyA(system, keyPath(k.slot)), ERROR_SUCCESS);
        RegCloseKey(system);
        takeEvents();

        EXPECT_EQ(publishAll(&dataSet), 2u) << k.path;
        EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E03, k.path + 7, 2)})) << k.path;
        EXPECT_EQ(valueNames(k.path), (std::vector<std::string>{k.firstValue})) << k.path;
        expectPublishedKeysVolatile();
        EXPECT_EQ(publishAll(&dataSet), 0u) << k.path;
        EXPECT_TRUE(takeEvents().empty()) << k.path;
    }
}

TEST_F(PublicationTest, MissingKeyThatCannotBeCreatedIsReportedOncePerAttempt) {
    addDisk(addController(&dataSet, 0));
    HKEY system = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(system, keyPath(kSlotAtaDisk)), ERROR_SUCCESS);
    RegCloseKey(system);
    vlw32FailRegistryCallNamed("RegCreateKeyExA", keyPath(kSlotAtaDisk), ERROR_ACCESS_DENIED);
    EXPECT_EQ(publishAll(&dataSet), 2u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E03, "VelmarStorage\\Ide\\AtaDisk", 2)}));
    EXPECT_FALSE(keyExists(kAtaDisk));
    // The next attempt succeeds.
    EXPECT_EQ(publishAll(&dataSet), 2u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E03, "VelmarStorage\\Ide\\AtaDisk", 2)}));
    EXPECT_EQ(valueNames(kAtaDisk), (std::vector<std::string>{"AtaDisk000"}));
    EXPECT_EQ(publishAll(&dataSet), 0u);
    EXPECT_TRUE(takeEvents().empty());
}

// A shrink whose recreation fails has stored the new count; the key it deleted is missing at the next write,
// which creates it with exactly the shrunk list.
TEST_F(PublicationTest, ShrinkWhoseRecreationFailedIsPublishedByTheNextWrite) {
    setDiskCount(12);
    ASSERT_EQ(publishAll(&dataSet), 0u);
    setDiskCount(10);
    vlw32FailRegistryCallNamed("RegCreateKeyExA", keyPath(kSlotAtaDisk), ERROR_ACCESS_DENIED);
    EXPECT_EQ(publishAll(&dataSet), 5u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E03, "VelmarStorage\\Ide\\AtaDisk", 5)}));
    EXPECT_FALSE(keyExists(kAtaDisk));
    EXPECT_EQ(previousAtaDiskCount(), 10);

    EXPECT_EQ(publishAll(&dataSet), 2u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E03, "VelmarStorage\\Ide\\AtaDisk", 2)}));
    EXPECT_EQ(valueNames(kAtaDisk), numbered("AtaDisk", 10, true));
    EXPECT_EQ(publishAll(&dataSet), 0u);
    EXPECT_TRUE(takeEvents().empty());
}

// A shrink whose delete failed finds the key as it was: the create opens it, the values are written into it, and
// nothing is reported, as before. The shrink stays due, so the next publication empties the key, and the highest
// values do not stay published.
TEST_F(PublicationTest, ShrinkWhoseDeleteFailedStaysDueUntilCarriedOut) {
    setDiskCount(12);
    ASSERT_EQ(publishAll(&dataSet), 0u);
    setDiskCount(10);
    vlw32FailRegistryCallNamed("RegDeleteKeyA", keyPath(kSlotAtaDisk), ERROR_ACCESS_DENIED);
    EXPECT_EQ(publishAll(&dataSet), 0u);
    EXPECT_TRUE(takeEvents().empty());
    EXPECT_EQ(valueNames(kAtaDisk), numbered("AtaDisk", 12, true));

    EXPECT_EQ(publishAll(&dataSet), 0u);
    EXPECT_TRUE(takeEvents().empty());
    EXPECT_EQ(valueNames(kAtaDisk), numbered("AtaDisk", 10, true));
    EXPECT_EQ(previousAtaDiskCount(), 10);
    // Carried out once: the next publication only opens the key.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kAtaDisk, &key), ERROR_SUCCESS);
    const BYTE stray = 7;
    ASSERT_EQ(RegSetValueExA(key, "AtaDisk0FF", 0, REG_BINARY, &stray, 1), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(publishAll(&dataSet), 0u);
    EXPECT_EQ(valueNames(kAtaDisk).size(), 11u);
}

// The same for a due reset: its delete failing leaves the reset due, with nothing reported.
TEST_F(PublicationTest, MarkedResetWhoseDeleteFailedStaysDue) {
    setDiskCount(3);
    ASSERT_EQ(publishAll(&dataSet), 0u);
    setDiskCount(2);
    markAtaDiskReset();
    vlw32FailRegistryCallNamed("RegDeleteKeyA", keyPath(kSlotAtaDisk), ERROR_ACCESS_DENIED);
    EXPECT_EQ(publishAll(&dataSet), 0u);
    EXPECT_TRUE(takeEvents().empty());
    EXPECT_TRUE(ataDiskResetDue());
    EXPECT_EQ(valueNames(kAtaDisk), numbered("AtaDisk", 3, true));

    EXPECT_EQ(publishAll(&dataSet), 0u);
    EXPECT_TRUE(takeEvents().empty());
    EXPECT_FALSE(ataDiskResetDue());
    EXPECT_EQ(valueNames(kAtaDisk), numbered("AtaDisk", 2, true));
}

// A key that cannot be opened for any other reason is not created: only a missing key is.
TEST_F(PublicationTest, KeyRefusedForAnotherReasonIsReportedAndLeftAlone) {
    addDisk(addController(&dataSet, 0));
    ASSERT_EQ(publishAll(&dataSet), 0u);
    vlw32FailRegistryCallNamed("RegOpenKeyExA", keyPath(kSlotAtaDisk), ERROR_ACCESS_DENIED);
    unsigned long before = vlw32RegistryCallCount();
    EXPECT_EQ(publishAll(&dataSet), 5u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E03, "VelmarStorage\\Ide\\AtaDisk", 5)}));
    unsigned long refused = vlw32RegistryCallCount() - before;
    before = vlw32RegistryCallCount();
    EXPECT_EQ(publishAll(&dataSet), 0u);
    // The refused write made no create and set no value: one disk value fewer, one call less than a fault-free
    // publication.
    EXPECT_EQ(refused + 1, vlw32RegistryCallCount() - before);
}

// A reset that hot-plug reconciliation marked is carried out by the AtaDisk writer: the key emptied, the disks
// written afresh, whatever the remembered count; the other writers only open their keys.
TEST_F(PublicationTest, MarkedResetEmptiesTheDiskKeyOnceBeforeItsValues) {
    setDiskCount(3);
    ASSERT_EQ(publishAll(&dataSet), 0u);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kAtaDisk, &key), ERROR_SUCCESS);
    const BYTE stray = 7;
    ASSERT_EQ(RegSetValueExA(key, "AtaDisk0FF", 0, REG_BINARY, &stray, 1), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kController, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "Controller0FF", 0, REG_BINARY, &stray, 1), ERROR_SUCCESS);
    RegCloseKey(key);

    markAtaDiskReset();
    markAtaDiskReset();
    EXPECT_TRUE(ataDiskResetDue());
    ASSERT_EQ(publishAll(&dataSet), 0u);
    EXPECT_FALSE(ataDiskResetDue());
    EXPECT_EQ(valueNames(kAtaDisk), numbered("AtaDisk", 3, true)) << "the stray value went with the key";
    EXPECT_EQ(valueNames(kController), (std::vector<std::string>{"Controller000", "Controller0FF"}));
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kAtaDisk, &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, "AtaDisk0FF", 0, REG_BINARY, &stray, 1), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(publishAll(&dataSet), 0u);
    EXPECT_EQ(valueNames(kAtaDisk).size(), 4u) << "two marks gave one reset";
    EXPECT_TRUE(takeEvents().empty());

    // A reset of the key tree, as at start-up, satisfies a mark.
    markAtaDiskReset();
    ASSERT_EQ(resetKeyTree(), 0u);
    EXPECT_FALSE(ataDiskResetDue());
}

// A reset whose re-creation fails is reported as the reset's (0x84350E02) and stays due; the next publication
// that can create the key carries it out.
TEST_F(PublicationTest, MarkedResetWhoseCreationFailsStaysDue) {
    setDiskCount(2);
    ASSERT_EQ(publishAll(&dataSet), 0u);
    // The nth registry call of a marked publication that is the key's creation: the first whose failure gives
    // the reset's report.
    bool found = false;
    for (unsigned nth = 1; nth < 40 && !found; ++nth) {
        ASSERT_EQ(resetKeyTree(), 0u);
        ASSERT_EQ(publishAll(&dataSet), 0u);
        takeEvents();
        markAtaDiskReset();
        vlw32FailRegistryCall(nth, ERROR_ACCESS_DENIED);
        publishAll(&dataSet);
        vlw32FailRegistryCall(0, 0);
        std::vector<std::string> events = takeEvents();
        if (events.empty() || events[0] != eventLine(0x84350E02, "VelmarStorage\\Ide\\AtaDisk", ERROR_ACCESS_DENIED))
            continue;
        found = true;
        EXPECT_EQ(events, (std::vector<std::string>{
                              eventLine(0x84350E02, "VelmarStorage\\Ide\\AtaDisk", ERROR_ACCESS_DENIED),
                              eventLine(0x84350E03, "VelmarStorage\\Ide\\AtaDisk", ERROR_FILE_NOT_FOUND)}));
        EXPECT_TRUE(ataDiskResetDue()) << "not carried out";
        // The writer found the key the failed reset left missing and created it again, so the disks are
        // published all the same; the reset stays due until its own re-creation succeeds.
        EXPECT_EQ(valueNames(kAtaDisk), numbered("AtaDisk", 2, true));
    }
    ASSERT_TRUE(found);
    ASSERT_EQ(publishAll(&dataSet), 0u);
    EXPECT_FALSE(ataDiskResetDue());
    EXPECT_EQ(valueNames(kAtaDisk), numbered("AtaDisk", 2, true));
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(PublicationTest, PublishedKeysAreVolatile) { expectPublishedKeysVolatile(); }

TEST_F(PublicationTest, ResetKeyTreeEmptiesTheListKeysButKeepsTheHeader) {
    addDisk(addController(&dataSet, 0));
    ASSERT_EQ(publishAll(&dataSet), 0u);
    DataSetHeader header{14, 2, 60};
    ASSERT_EQ(publishHeader(&header), 0u);
    ASSERT_EQ(resetKeyTree(), 0u);
    EXPECT_TRUE(valueNames(kAtaDisk).empty());
    EXPECT_TRUE(valueNames(kController).empty());
    EXPECT_EQ(readValue(kIde, "MibStats"), (std::vector<BYTE>{14, 2, 60, 0, 0, 0}));
}

TEST_F(PublicationTest, RevisionsAndTheirAllocationFailure) {
    ASSERT_EQ(publishRevisions(), 0u);
    EXPECT_EQ(readValue(kIde, "SoftwareRevisions"), (std::vector<BYTE>{1, 11, 0}));
    HKEY ide = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kIde, &ide), ERROR_SUCCESS);
    RegDeleteValueA(ide, "SoftwareRevisions");
    RegCloseKey(ide);
    vlw32FailAllocation(1);
    EXPECT_EQ(publishRevisions(), 8u);
    LONG r = 0;
    readValue(kIde, "SoftwareRevisions", &r);
    EXPECT_EQ(r, ERROR_FILE_NOT_FOUND) << "nothing is written without the buffer";
}

TEST_F(PublicationTest, MissingSystemKeyParentIsReportedOnce) {
    // Without the Ide key the header writer reports the slot's path and returns the error.
    HKEY system = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system), ERROR_SUCCESS);
    for (unsigned slot : {kSlotDevice, kSlotController, kSlotAtaDisk, kSlotAtapiDevice, kSlotLogicalDrive})
        ASSERT_EQ(RegDeleteKeyA(system, keyPath(slot)), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(system, keyPath(kSlotIde)), ERROR_SUCCESS);
    RegCloseKey(system);
    DataSetHeader header{14, 1, 0};
    EXPECT_EQ(publishHeader(&header), 2u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E03, "VelmarStorage\\Ide", 2)}));
}

}  // namespace
