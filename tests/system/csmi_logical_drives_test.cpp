// CSMI RAID sets as logical drives: which set indexes are asked and which records follow, the fields of a set,
// and what its drive entries do to the disks; and the reply bounds: the configuration buffer's room and the drive
// counts that are codes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>

#include "csmi_fixture.h"
#include "dataset/record_lists.h"
#include "discovery/csmi_logical_drives.h"
#include "discovery/logical_drives.h"
#include "health/refresh.h"

namespace {

SimCsmiRaidDrive drive(const std::string& serial, uint8_t status = kCsmiDriveStatusOk,
                       uint8_t usage = kCsmiUsageMember) {
    SimCsmiRaidDrive d;
    d.model = "ST3500320NS";
    d.serialNumber = serial;
    d.status = status;
    d.usage = usage;
    return d;
}

SimCsmiRaidSet raidSet(uint32_t index, std::vector<SimCsmiRaidDrive> drives, uint8_t raidType = 2,
                       uint8_t status = kCsmiRaidSetOk) {
    SimCsmiRaidSet s;
    s.index = index;
    s.capacityMb = 476940;
    s.stripeSizeKb = 128;
    s.raidType = raidType;
    s.status = status;
    s.drives = std::move(drives);
    return s;
}

std::vector<BYTE> setValues(const BYTE* set) { return std::vector<BYTE>(set + 1, set + 1 + set[0]); }

class CsmiLogicalDrivesTest : public CsmiTest {
protected:
    // Four disks on phys 0 to 3, serial numbers "P2D0" to "P2D3".
    void SetUp() override {
        CsmiTest::SetUp();
        sim = addCsmi(2, 4, {0, 1, 2, 3});
        discover();
        c = controllerAt(0);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(disksOf(c).size(), 4u);
    }
    void raid(std::vector<SimCsmiRaidSet> sets, uint32_t maxDrivesPerSet = 8) {
        sim->change([&](SimCsmiDescription& d) {
            d.raid.sets = std::move(sets);
            d.raid.maxDrivesPerSet = maxDrivesPerSet;
        });
    }
    AtaDiskRecord* disk(unsigned phy) { return diskWithSerial(c, serialOf(2, phy)); }
    BYTE indexOf(unsigned phy) { return disk(phy)->published.diskIndex; }
    unsigned configRequests() { return sim->counters().requests[kCsmiGetRaidConfig]; }

    std::shared_ptr<SimCsmiController> sim;
    ControllerRecord* c = nullptr;
};

// A set above the walk: the only set deleted, the one of highest index deleted, or the count lowered below a set
// that still answers. Asked by its own index, the first two go with the controller's roll-up; the third stays,
// refreshed.
TEST_F(CsmiLogicalDrivesTest, RecordsAboveTheWalkAreAskedByTheirOwnIndex) {
    struct Case {
        const char* name;
        std::vector<SimCsmiRaidSet> after;
        std::optional<uint32_t> reportedCount;
        std::vector<BYTE> expected;
    } cases[] = {
        {"the only set deleted", {}, std::nullopt, {}},
        {"the highest set deleted", {raidSet(0, {drive("P2D0")})}, std::nullopt, {0}},
        {"the count lowered", {raidSet(0, {drive("P2D0")}), raidSet(2, {drive("P2D2")})}, 1, {0, 2}},
    };
    for (const Case& k : cases) {
        while (c->logicalDrives != nullptr) c->logicalDrives = removeAndRelease(c->logicalDrives, c->logicalDrives);
        raid({raidSet(0, {drive("P2D0")}), raidSet(2, {drive("P2D2")})});
        sim->change([](SimCsmiDescription& d) { d.raid.reportedSetCount.reset(); });
        ASSERT_EQ(refreshLogicalDrives(c), 0u);
        ASSERT_EQ(drivesOf(c).size(), 2u) << k.name;
        drivesOf(c)[1]->published.capacityMB = 1234;
        raid(k.after);
        sim->change([&](SimCsmiDescription& d) { d.raid.reportedSetCount = k.reportedCount; });
        EXPECT_EQ(refreshLogicalDrives(c), 0u) << k.name;
        std::vector<BYTE> found;
        for (const LogicalDriveRecord* l : drivesOf(c)) found.push_back(l->published.logicalDriveIndex);
        EXPECT_EQ(found, k.expected) << k.name;
        if (k.expected.size() == 2) {
            EXPECT_EQ(drivesOf(c)[1]->published.capacityMB, 476940u) << "refreshed";
        }
    }
}

TEST_F(CsmiLogicalDrivesTest, SetsAreLookedForUntilAllHaveAnswered) {
    // Two sets, at 0 and 5: indexes 0 to 5 are asked; records at 1 to 4 go, and the one at 6, above the last index
    // asked, is asked by its own index and goes too.
    for (BYTE index = 1; index <= 6; ++index) addLogicalDrive(c, index)->published.capacityMB = 1234;
    raid({raidSet(0, {drive("P2D0"), drive("P2D1")}), raidSet(5, {drive("P2D2"), drive("P2D3")})});
    sim->resetCounters();
    EXPECT_EQ(refreshLogicalDrives(c), 0u);

    std::vector<LogicalDriveRecord*> drives = drivesOf(c);
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0]->published.logicalDriveIndex, 0);
    EXPECT_EQ(drives[1]->published.logicalDriveIndex, 5);
    EXPECT_EQ(drives[1]->published.capacityMB, 476940u) << "refreshed";
    SimCsmiCounters counts = sim->counters();
    EXPECT_EQ(counts.requests[kCsmiGetRaidInfo], 1u);
    EXPECT_EQ(counts.requests[kCsmiGetRaidConfig], 7u) << "the walk's six, and index 6 once";
    // With no record above the walk, the requests are the walk's alone.
    sim->resetCounters();
    EXPECT_EQ(refreshLogicalDrives(c), 0u);
    EXPECT_EQ(sim->counters().requests[kCsmiGetRaidConfig], 6u);
    EXPECT_EQ(counts.malformed, 0u);

    // A set deleted from the controller: its record goes with the next refresh.
    change("csmiRaidSetDelete", {{"port", 2}, {"set", 0}});
    EXPECT_EQ(refreshLogicalDrives(c), 0u);
    drives = drivesOf(c);
    ASSERT_EQ(drives.size(), 1u);
    EXPECT_EQ(drives[0]->published.logicalDriveIndex, 5);

    // No sets at all: the walk asks no index, and the record left is asked by its own once and goes.
    raid({});
    const unsigned before = configRequests();
    EXPECT_EQ(refreshLogicalDrives(c), 0u);
    EXPECT_EQ(configRequests(), before + 1);
    EXPECT_TRUE(drivesOf(c).empty());
    EXPECT_EQ(refreshLogicalDrives(c), 0u);
    EXPECT_EQ(configRequests(), before + 1) << "nothing left to ask";
}

TEST_F(CsmiLogicalDrivesTest, WalkEndsAtIndex32WhateverTheCountClaims) {
    raid({raidSet(3, {drive("P2D0")})});
    sim->change([](SimCsmiDescription& d) { d.raid.reportedSetCount = 40; });
    sim->resetCounters();
    EXPECT_EQ(refreshLogicalDrives(c), 0u);
    EXPECT_EQ(configRequests(), 32u);
    ASSERT_EQ(drivesOf(c).size(), 1u);
    EXPECT_EQ(drivesOf(c)[0]->published.logicalDriveIndex, 3);
}

TEST_F(CsmiLogicalDrivesTest, SetFieldsAndRaidLevels) {
    const struct {
        uint8_t raidType;
        BYTE raidLevel;
    } levels[] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 1}, {7, 1}, {8, 7}, {9, 1}, {255, 1}};
    c->published.pciSlot = 0x1206;
    for (const auto& l : levels) {
        SCOPED_TRACE(int(l.raidType));
        raid({raidSet(0, {drive("P2D0")}, l.raidType)});
        EXPECT_EQ(refreshLogicalDrives(c), 0u);
        ASSERT_EQ(drivesOf(c).size(), 1u);
        const LogicalDrivePublished& p = drivesOf(c)[0]->published;
        EXPECT_EQ(p.raidLevel, l.raidLevel);
        EXPECT_EQ(p.controllerIndex, c->published.controllerIndex);
        EXPECT_EQ(p.capacityMB, 476940u);
        EXPECT_EQ(p.stripeSize, 128u);
        EXPECT_EQ(p.controllerSlot, 0x06);
        EXPECT_STREQ(p.controllerModel, c->published.model);
        EXPECT_EQ(p.osDiskName[0], 0) << "a CSMI set has no name of its own";
    }
}

TEST_F(CsmiLogicalDrivesTest, SetStatusGivesStatusAndCondition) {
    const struct {
        uint8_t setStatus;
        BYTE status, condition;
    } cases[] = {{0, 2, 2}, {1, 3, 3}, {2, 4, 3}, {3, 5, 4}, {4, 1, 1}, {5, 1, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(int(k.setStatus));
        raid({raidSet(0, {drive("P2D0")}, 2, k.setStatus)});
        refreshLogicalDrives(c);
        ASSERT_EQ(drivesOf(c).size(), 1u);
        EXPECT_EQ(drivesOf(c)[0]->published.status, k.status);
        EXPECT_EQ(drivesOf(c)[0]->published.condition, k.condition);
    }
}

TEST_F(CsmiLogicalDrivesTest, DriveEntriesMarkTheDisks) {
    disk(3)->published.status = 3;
    disk(3)->published.condition = 3;
    raid({raidSet(0,
                  {drive("NOSUCHDISK", kCsmiDriveStatusFailed), drive("P2D0 ", kCsmiDriveStatusOk),
                   drive("P2D1", kCsmiDriveStatusDegraded, kCsmiUsageNotUsed),
                   drive("P2D2", kCsmiDriveStatusOk, kCsmiUsageSpare), drive("P2D3", 4 /* offline */)},
                  2, kCsmiRaidSetDegraded)});
    EXPECT_EQ(refreshLogicalDrives(c), 0u);
    const LogicalDrivePublished& p = drivesOf(c)[0]->published;
    std::vector<BYTE> members{indexOf(0), indexOf(1), indexOf(3)};
    std::sort(members.begin(), members.end());
    EXPECT_EQ(setValues(p.memberSet), members) << "usage 0 still counts as a member; the unknown serial adds none";
    EXPECT_EQ(setValues(p.spareSet), std::vector<BYTE>{indexOf(2)});

    const struct {
        unsigned phy;
        BYTE status, condition, raidMembership, spareMark;
    } disks[] = {
        {0, 2, 2, 2, 3},  // trailing blanks of the entry's serial are ignored
        {1, 3, 3, 3, 3},  // usage 0: not a member, yet in memberSet
        {2, 2, 2, 2, 2},  // spare
        {3, 3, 3, 2, 3},  // drive status 4 leaves status and condition as they were
    };
    for (const auto& d : disks) {
        SCOPED_TRACE(d.phy);
        const AtaDiskPublished& q = disk(d.phy)->published;
        EXPECT_EQ(q.status, d.status);
        EXPECT_EQ(q.condition, d.condition);
        EXPECT_EQ(q.raidMembership, d.raidMembership);
        EXPECT_EQ(q.spareMark, d.spareMark);
    }

    // The set gone (another one answers at 1, so index 0 is asked): spareMark is back to 3, raidMembership and the
    // disks' status stay as the last report left them.
    raid({raidSet(1, {drive("P2D0")})});
    refreshLogicalDrives(c);
    ASSERT_EQ(drivesOf(c).size(), 1u);
    EXPECT_EQ(drivesOf(c)[0]->published.logicalDriveIndex, 1);
    EXPECT_EQ(disk(2)->published.spareMark, 3);
    EXPECT_EQ(disk(2)->published.raidMembership, 2);
    EXPECT_EQ(disk(1)->published.status, 3);
}

TEST_F(CsmiLogicalDrivesTest, SerialNumbersMatchExactly) {
    raid({raidSet(0, {drive(" P2D0"), drive("p2d1"), drive("P2D2\t"), drive("P2D3  ")})});
    refreshLogicalDrives(c);
    EXPECT_EQ(setValues(drivesOf(c)[0]->published.memberSet), std::vector<BYTE>{indexOf(3)})
        << "leading blanks, case and other white space all count";
}

// Drivers write the serial number blank-padded over the whole 40-byte field, and the drive's SAS address follows it
// at once: the serial is those 40 bytes alone, whatever the address holds.
TEST_F(CsmiLogicalDrivesTest, SerialEndsWhereTheSasAddressBegins) {
    const std::array<uint8_t, 8> addresses[] = {
        {0x50, 0x00, 0xC5, 0x00, 0x12, 0x34, 0x56, 0x00},
        {0x44, 0x33, 0x22, 0x11, 0x00, 0x00, 0x00, 0x01},
        {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
    };
    std::vector<SimCsmiRaidDrive> drives;
    for (unsigned phy = 0; phy < 4; ++phy) {
        SimCsmiRaidDrive d = drive(serialOf(2, phy), kCsmiDriveStatusDegraded);
        d.sasAddress = addresses[phy];
        drives.push_back(d);
    }
    raid({raidSet(0, drives)});
    ASSERT_EQ(refreshLogicalDrives(c), 0u);
    ASSERT_EQ(drivesOf(c).size(), 1u);
    std::vector<BYTE> members{indexOf(0), indexOf(1), indexOf(2), indexOf(3)};
    std::sort(members.begin(), members.end());
    EXPECT_EQ(setValues(drivesOf(c)[0]->published.memberSet), members);
    for (unsigned phy = 0; phy < 4; ++phy) {
        SCOPED_TRACE(phy);
        EXPECT_EQ(disk(phy)->published.status, 3) << "the entry's degraded status reached the disk";
        EXPECT_EQ(disk(phy)->published.raidMembership, 2);
    }
}

TEST_F(CsmiLogicalDrivesTest, RebuildingDiskIsTheFirstRebuildingEntryThatHasADisk) {
    // The first rebuilding entry names no disk; the later one does, and the entry walk already chose it.
    raid({raidSet(0,
                  {drive("P2D0"), drive("GONE", kCsmiDriveStatusRebuilding), drive("P2D2", kCsmiDriveStatusRebuilding),
                   drive("P2D3", kCsmiDriveStatusRebuilding)},
                  2, kCsmiRaidSetRebuilding)});
    refreshLogicalDrives(c);
    const LogicalDrivePublished& p = drivesOf(c)[0]->published;
    EXPECT_EQ(p.status, 4);
    EXPECT_EQ(p.condition, 3);
    EXPECT_EQ(p.rebuildingDisk, indexOf(3)) << "the entry walk leaves the last rebuilding drive with a disk";
    EXPECT_EQ(disk(2)->published.status, 2) << "a rebuilding drive counts as ok";

    // The first rebuilding entry has a disk: it is the one named.
    raid({raidSet(0, {drive("P2D1", kCsmiDriveStatusRebuilding), drive("P2D2", kCsmiDriveStatusRebuilding)}, 2,
                  kCsmiRaidSetRebuilding)});
    refreshLogicalDrives(c);
    EXPECT_EQ(drivesOf(c)[0]->published.rebuildingDisk, indexOf(1));

    // A set that is not rebuilding still names a drive that reports itself rebuilding.
    raid({raidSet(0, {drive("P2D1", kCsmiDriveStatusRebuilding)}, 2, kCsmiRaidSetDegraded)});
    refreshLogicalDrives(c);
    EXPECT_EQ(drivesOf(c)[0]->published.rebuildingDisk, indexOf(1));
    raid({raidSet(0, {drive("P2D1")}, 2, kCsmiRaidSetOk)});
    refreshLogicalDrives(c);
    EXPECT_EQ(drivesOf(c)[0]->published.rebuildingDisk, 255);
}

TEST_F(CsmiLogicalDrivesTest, FailedMemberDegradesItsControllerThroughTheRollUp) {
    dataSet.header.headerRevision = 14;
    raid({raidSet(0, {drive("P2D0"), drive("P2D1", kCsmiDriveStatusFailed)}, 2, kCsmiRaidSetDegraded)});
    EXPECT_EQ(refresh(&dataSet, false), 0u);
    EXPECT_EQ(disk(1)->published.status, 4);
    EXPECT_EQ(disk(1)->published.condition, 4);
    EXPECT_EQ(c->published.condition, 3) << "a failed member makes its controller degraded";
    EXPECT_EQ(dataSet.header.overallCondition, 3);

    // A failed drive listed only as not used is no member: its condition counts in full.
    raid({raidSet(0, {drive("P2D0"), drive("P2D1", kCsmiDriveStatusFailed, kCsmiUsageNotUsed)}, 2, kCsmiRaidSetOk)});
    EXPECT_EQ(refresh(&dataSet, false), 0u);
    EXPECT_EQ(c->published.condition, 4);
}

TEST_F(CsmiLogicalDrivesTest, ConfigurationBufferSize) {
    // uMaxDrivesPerSet may be anything a driver says; the room stays 0 to 255 entries and the size never wraps.
    const struct {
        DWORD maxDrivesPerSet;
        DWORD size;
    } cases[] = {{0, 64},
                 {1, 200},
                 {8, 64 + 8 * 136},
                 {255, 34744},
                 {256, 34744},
                 {0x1E1E1E1F, 34744},
                 {0x80000000u, 34744},
                 {0xFFFFFFFFu, 34744}};
    for (const auto& k : cases) EXPECT_EQ(csmiRaidConfigSize(k.maxDrivesPerSet), k.size) << k.maxDrivesPerSet;
}

TEST_F(CsmiLogicalDrivesTest, HugeMaxDrivesPerSetKeepsTheSetsVisible) {
    // (uMaxDrivesPerSet - 1) x 136 + 200 is 64 in 32-bit arithmetic for 0x80000000: a buffer for no entry at all,
    // from which a count of 2 would be read past its end. The room is clamped to 255 entries instead.
    for (uint32_t max : {0x80000000u, 0xFFFFFFFFu, 300u}) {
        SCOPED_TRACE(max);
        raid({raidSet(0, {drive("P2D0"), drive("P2D1", kCsmiDriveStatusFailed)})}, max);
        EXPECT_EQ(refreshLogicalDrives(c), 0u);
        EXPECT_EQ(sim->counters().lastSize, 34744u);
        ASSERT_EQ(drivesOf(c).size(), 1u);
        std::vector<BYTE> members{indexOf(0), indexOf(1)};
        std::sort(members.begin(), members.end());
        EXPECT_EQ(setValues(drivesOf(c)[0]->published.memberSet), members);
        EXPECT_EQ(disk(1)->published.condition, 4);
    }
    EXPECT_EQ(sim->counters().malformed, 0u);
}

TEST_F(CsmiLogicalDrivesTest, NoRoomForEntriesStillGivesTheSets) {
    raid({raidSet(0, {drive("P2D0"), drive("P2D1", kCsmiDriveStatusFailed)}), raidSet(1, {drive("P2D2")})}, 0);
    EXPECT_EQ(refreshLogicalDrives(c), 0u);
    EXPECT_EQ(sim->counters().lastSize, 64u);
    ASSERT_EQ(drivesOf(c).size(), 2u);
    for (LogicalDriveRecord* l : drivesOf(c)) {
        EXPECT_EQ(l->published.memberSet[0], 0);
        EXPECT_EQ(l->published.spareSet[0], 0);
    }
    EXPECT_EQ(disk(1)->published.condition, 1) << "no entry read";
    EXPECT_EQ(disk(0)->published.raidMembership, 3);
}

TEST_F(CsmiLogicalDrivesTest, DriveCountCodesReadNoEntry) {
    // The buffer is reused from index to index, and a driver answering a code writes the fixed part only: the
    // entries behind it are the previous set's. Set 1 must not take them for its own.
    for (uint8_t code : {kCsmiDriveCountTooBig, kCsmiDriveCountSuppressed}) {
        SCOPED_TRACE(int(code));
        SimCsmiRaidSet coded = raidSet(1, {drive("P2D2"), drive("P2D3")}, 1);
        coded.driveCountCode = code;
        raid({raidSet(0, {drive("P2D0", kCsmiDriveStatusFailed), drive("P2D1", kCsmiDriveStatusOk, kCsmiUsageSpare)}),
              coded});
        EXPECT_EQ(refreshLogicalDrives(c), 0u);
        std::vector<LogicalDriveRecord*> drives = drivesOf(c);
        ASSERT_EQ(drives.size(), 2u) << "a set with a code exists";
        EXPECT_EQ(drives[1]->published.raidLevel, 2);
        EXPECT_EQ(drives[1]->published.memberSet[0], 0);
        EXPECT_EQ(drives[1]->published.spareSet[0], 0);
        EXPECT_EQ(drives[0]->published.memberSet[0], 1);
        EXPECT_EQ(drives[0]->published.spareSet[0], 1);
        EXPECT_EQ(disk(2)->published.raidMembership, 3);
        EXPECT_EQ(disk(3)->published.raidMembership, 3);
    }
}

TEST_F(CsmiLogicalDrivesTest, EntriesAreReadOnlyInsideTheBuffer) {
    // A reply, built by hand, whose count claims more entries than its buffer holds, and codes over stale entries.
    std::vector<BYTE> reply(csmiRaidConfigSize(2), 0);
    auto putEntry = [&](unsigned i, const char* serial, BYTE status) {
        BYTE* e = reply.data() + kCsmiRaidConfigDrives + i * kCsmiRaidDriveSize;
        std::memcpy(e + kCsmiRaidDriveSerialNumber, serial, std::strlen(serial));
        e[kCsmiRaidDriveStatus] = status;
        e[kCsmiRaidDriveUsage] = kCsmiUsageMember;
    };
    putEntry(0, "P2D0", kCsmiDriveStatusFailed);
    putEntry(1, "P2D1", kCsmiDriveStatusFailed);
    reply[kCsmiRaidConfigRaidType] = 2;
    LogicalDriveRecord* record = addLogicalDrive(c, 0);

    const struct {
        BYTE count;
        unsigned read;
    } cases[] = {{1, 1}, {2, 2}, {7, 2}, {0xF0, 2}, {0xF1, 0}, {0xF2, 0}, {0xFF, 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(int(k.count));
        for (AtaDiskRecord* d : disksOf(c)) d->published.condition = 1;
        reply[kCsmiRaidConfigDriveCount] = k.count;
        EXPECT_EQ(fillCsmiLogicalDrive(c, record, reply.data(), DWORD(reply.size())), 0u);
        EXPECT_EQ(record->published.memberSet[0], k.read);
        EXPECT_EQ(disk(0)->published.condition, k.read >= 1 ? 4 : 1);
        EXPECT_EQ(disk(1)->published.condition, k.read >= 2 ? 4 : 1);
    }
}

TEST_F(CsmiLogicalDrivesTest, FailuresLeaveRecordsAsTheyWere) {
    raid({raidSet(0, {drive("P2D0"), drive("P2D1", kCsmiDriveStatusOk, kCsmiUsageSpare)})});
    ASSERT_EQ(refreshLogicalDrives(c), 0u);
    ASSERT_EQ(disk(1)->published.spareMark, 2);

    // RAID information failing: its result, records kept, but spareMark back to 3.
    change("csmiFailure", {{"port", 2}, {"request", kCsmiGetRaidInfo}, {"csmiReturnCode", 1}});
    EXPECT_EQ(refreshLogicalDrives(c), 1u);
    EXPECT_EQ(drivesOf(c).size(), 1u);
    EXPECT_EQ(disk(1)->published.spareMark, 3);
    change("csmiFailure", {{"port", 2}, {"request", kCsmiGetRaidInfo}, {"clear", true}});

    // The configuration buffer cannot be allocated: the error, nothing changed.
    raid({raidSet(0, {drive("P2D0")}), raidSet(1, {drive("P2D2")})});
    vlw32FailAllocation(1);
    EXPECT_EQ(refreshLogicalDrives(c), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    vlw32FailAllocation(0);
    EXPECT_EQ(drivesOf(c).size(), 1u);

    // A new record cannot be allocated: the walk stops there, the buffer is given back.
    const long live = vlw32LiveBlocks();
    vlw32FailAllocation(2);
    EXPECT_EQ(refreshLogicalDrives(c), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    vlw32FailAllocation(0);
    EXPECT_EQ(vlw32LiveBlocks(), live);
    ASSERT_EQ(drivesOf(c).size(), 1u);
    EXPECT_EQ(drivesOf(c)[0]->published.logicalDriveIndex, 0);

    // A failing configuration request counts as no set at every index.
    change("csmiFailure", {{"port", 2}, {"request", kCsmiGetRaidConfig}, {"windowsError", 31}});
    EXPECT_EQ(refreshLogicalDrives(c), 0u);
    EXPECT_TRUE(drivesOf(c).empty());
}

TEST_F(CsmiLogicalDrivesTest, ScriptChangesReachTheNextRefresh) {
    raid({raidSet(0, {drive("P2D0"), drive("P2D1")})});
    refreshLogicalDrives(c);
    change("csmiRaidSetStatus", {{"port", 2}, {"set", 0}, {"status", "rebuilding"}});
    change("csmiRaidDrive", {{"port", 2}, {"set", 0}, {"serialNumber", "P2D1"}, {"status", "rebuilding"}});
    change("csmiRaidSetCreate", nlohmann::json::parse(R"({"port": 2, "set": {"index": 4, "raidType": 1, "status": 0,
        "drives": [{"serialNumber": "P2D2", "usage": 2}]}})"));
    refreshLogicalDrives(c);
    std::vector<LogicalDriveRecord*> drives = drivesOf(c);
    ASSERT_EQ(drives.size(), 2u);
    EXPECT_EQ(drives[0]->published.status, 4);
    EXPECT_EQ(drives[0]->published.rebuildingDisk, indexOf(1));
    EXPECT_EQ(drives[1]->published.logicalDriveIndex, 4);
    EXPECT_EQ(drives[1]->published.raidLevel, 2);
    EXPECT_EQ(disk(2)->published.spareMark, 2);
}

}  // namespace
