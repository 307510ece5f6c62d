// The logical drives of XIDE RAID controllers as the refresh keeps them: states, members, spares and the
// rebuilding disk from the driver's replies; records made, refilled and removed; the names after the
// controllerHandle's drive number.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ata/ata_disk_model.h"
#include "dataset/record_lists.h"
#include "discovery/controller_enumeration.h"
#include "discovery/disk_discovery.h"
#include "discovery/logical_drives.h"
#include "discovery/xide_logical_drives.h"
#include "drive/physical_drive_model.h"
#include "system_fixture.h"
#include "xide/xide_driver.h"

namespace {

std::shared_ptr<SimAtaDisk> driveMemberDisk(const std::string& model, const std::string& serial) {
    SimAtaDiskDescription d;
    d.identity.model = model;
    d.identity.serial = serial;
    return std::make_shared<SimAtaDisk>(d);
}

SimXideEntry entry(uint8_t device, uint32_t state = kSimXideMemberOk) {
    SimXideEntry e;
    e.device = device;
    e.state = state;
    return e;
}

SimXideLogicalDrive logicalDrive(uint32_t level, uint32_t state, std::vector<SimXideEntry> members) {
    SimXideLogicalDrive l;
    l.level = level;
    l.state = state;
    l.stripe = 128;
    l.size = 80000u << 10;
    l.members = std::move(members);
    return l;
}


// Port 0 "MegaIDE" with its logical drives as PhysicalDrive2 and PhysicalDrive3, four member disks.
class XideLogicalDrivesTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        simAddPort(machine, 0, "MegaIDE");
        for (unsigned n : {2u, 3u}) {
            SimPhysicalDriveDescription d;
            d.port = 0;
            simAddPhysicalDrive(machine, n, d);
        }
        SimXideDescription x;
        for (uint8_t i = 0; i < 4; ++i)
            x.members[i] = driveMemberDisk("XIDE MEMBER " + std::to_string(i), "SN" + std::to_string(i));
        machine.pciSlots[0x000F01] = 0x105;  // bus 0, device 15, function 1
        x.info.pciDevice = 15;
        x.info.pciFunction = 1;
        driver = simAddXideDriver(machine, 0, x);
    }
    void TearDown() override {
        EXPECT_EQ(driver->counters().malformed, 0u);
        releaseControllers(dataSet.controllers);
        SystemTest::TearDown();
    }
    void discover() {
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        ASSERT_EQ(enumerateControllers(&dataSet), 0u);
        ASSERT_EQ(discoverAtaDisks(&dataSet), 0u);
        controller = dataSet.controllers;
        ASSERT_NE(controller, nullptr);
        ASSERT_EQ(controller->controllerHandle->driveNumber, 2);
        for (AtaDiskRecord* d = controller->disks; d != nullptr; d = d->next) disks.push_back(d);
        ASSERT_EQ(disks.size(), 4u);
    }
    BYTE diskIndex(unsigned device) const { return disks[device]->published.diskIndex; }
    std::vector<LogicalDriveRecord*> drives() const {
        std::vector<LogicalDriveRecord*> list;
        for (LogicalDriveRecord* l = controller->logicalDrives; l != nullptr; l = l->next) list.push_back(l);
        return list;
    }

    std::shared_ptr<SimXideDriver> driver;
    DataSet dataSet{};
    ControllerRecord* controller = nullptr;
    std::vector<AtaDiskRecord*> disks;
};

TEST_F(XideLogicalDrivesTest, MirrorBeingRebuiltAndAStripeOverTheSameDisks) {
    driver->change([](SimXideDescription& d) {
        d.logicalDrives[0] = logicalDrive(2, 2, {entry(0), entry(1, kSimXideMemberRebuilding)});
        d.logicalDrives[1] = logicalDrive(1, 0, {entry(0), entry(1)});
        d.spares = {entry(2)};
    });
    discover();
    ASSERT_EQ(refreshLogicalDrives(controller), 0u);
    auto list = drives();
    ASSERT_EQ(list.size(), 2u);

    const LogicalDrivePublished& mirror = list[0]->published;
    EXPECT_EQ(mirror.controllerIndex, controller->published.controllerIndex);
    EXPECT_EQ(mirror.logicalDriveIndex, 0);
    EXPECT_EQ(mirror.raidLevel, kRaidLevel1);
    EXPECT_EQ(mirror.status, kDriveStatusRebuilding);
    EXPECT_EQ(mirror.condition, kConditionDegraded);
    EXPECT_EQ(mirror.rebuildingDisk, diskIndex(1));
    EXPECT_EQ(mirror.controllerSlot, 0x05);
    EXPECT_EQ(DWORD(mirror.capacityMB), 80000u);
    EXPECT_EQ(DWORD(mirror.stripeSize), 64u);
    EXPECT_EQ(setOf(mirror.memberSet), (std::vector<unsigned>{diskIndex(0), diskIndex(1)}));
    EXPECT_EQ(setOf(mirror.spareSet), (std::vector<unsigned>{diskIndex(2)}));
    EXPECT_STREQ(mirror.controllerModel, "Integrated Ultra ATA-100 IDE RAID Controller");
    EXPECT_STREQ(mirror.osDiskName, "Disk 2");

    const LogicalDrivePublished& stripe = list[1]->published;
    EXPECT_EQ(stripe.logicalDriveIndex, 1);
    EXPECT_EQ(stripe.raidLevel, kRaidLevel0);
    EXPECT_EQ(stripe.status, kDriveStatusOk);
    EXPECT_EQ(stripe.condition, kConditionOk);
    EXPECT_EQ(stripe.rebuildingDisk, 255);
    EXPECT_EQ(setOf(stripe.memberSet), (std::vector<unsigned>{diskIndex(0), diskIndex(1)}));
    EXPECT_TRUE(setOf(stripe.spareSet).empty()) << "a stripe set lists no spares";
    EXPECT_STREQ(stripe.osDiskName, "Disk 3") << "the controllerHandle's drive 2 plus index 1";

    const BYTE membership[] = {kMemberYes, kMemberYes, kMemberNo, kMemberNo};
    const BYTE spare[] = {kMemberNo, kMemberNo, kMemberYes, kMemberNo};
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(disks[i]->published.raidMembership, membership[i]) << "device " << i;
        EXPECT_EQ(disks[i]->published.spareMark, spare[i]) << "device " << i;
        EXPECT_EQ(disks[i]->published.status, kDiskStatusOk) << "the inventory never sets an XIDE disk's status";
    }
    // One refresh asks the spare list once and every index once.
    SimXideCounters counters = driver->counters();
    EXPECT_EQ(counters.functions[18], 1u);
    EXPECT_EQ(counters.functions[1], 8u);
}

TEST_F(XideLogicalDrivesTest, DriveStates) {
    const struct {
        const char* name;
        uint32_t level;
        uint32_t state;
        std::vector<SimXideEntry> members;
        BYTE raidLevel;
        BYTE status;
        BYTE condition;
        int rebuildingDevice;  // -1: 255
    } cases[] = {
        {"mirror ok", 2, 0, {entry(0), entry(1)}, kRaidLevel1, kDriveStatusOk, kConditionOk, -1},
        {"mirror degraded",
         2,
         2,
         {entry(0), entry(1, kSimXideMemberFailed)},
         kRaidLevel1,
         kDriveStatusDegraded,
         kConditionDegraded,
         -1},
        {"RAID 10 rebuilding its third member",
         3,
         2,
         {entry(0), entry(1), entry(2, kSimXideMemberRebuilding), entry(3, kSimXideMemberRebuilding)},
         kRaidLevel10,
         kDriveStatusRebuilding,
         kConditionDegraded,
         2},
        {"failed", 1, 15, {entry(0), entry(1)}, kRaidLevel0, kDriveStatusFailed, kConditionFailed, -1},
        {"unknown level and state", 7, 5, {entry(0)}, kRaidLevelOther, kDriveStatusOther, kConditionOther, -1},
        {"rebuilding member of no known disk",
         2,
         2,
         {entry(0),
          [] {
              SimXideEntry e = entry(1, kSimXideMemberRebuilding);
              e.serial = "NOT A DISK";
              return e;
          }()},
         kRaidLevel1,
         kDriveStatusRebuilding,
         kConditionDegraded,
         -1},
    };
    discover();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver->change([&](SimXideDescription& d) {
            d.logicalDrives.clear();
            d.logicalDrives[4] = logicalDrive(c.level, c.state, c.members);
        });
        ASSERT_EQ(refreshXideLogicalDrives(controller), 0u);
        auto list = drives();
        ASSERT_EQ(list.size(), 1u);
        const LogicalDrivePublished& p = list[0]->published;
        EXPECT_EQ(p.logicalDriveIndex, 4);
        EXPECT_EQ(p.raidLevel, c.raidLevel);
        EXPECT_EQ(p.status, c.status);
        EXPECT_EQ(p.condition, c.condition);
        EXPECT_EQ(p.rebuildingDisk, c.rebuildingDevice < 0 ? 255 : diskIndex(unsigned(c.rebuildingDevice)));
    }
}

// Two mirrors and one spare: the spare stands by for both.
TEST_F(XideLogicalDrivesTest, TwoMirrorsShareTheSpare) {
    driver->change([](SimXideDescription& d) {
        d.logicalDrives[0] = logicalDrive(2, 0, {entry(0), entry(1)});
        d.logicalDrives[2] = logicalDrive(2, 0, {entry(2)});
        d.spares = {entry(3)};
    });
    discover();
    ASSERT_EQ(refreshXideLogicalDrives(controller), 0u);
    auto list = drives();
    ASSERT_EQ(list.size(), 2u);
    for (LogicalDriveRecord* l : list)
        EXPECT_EQ(setOf(l->published.spareSet), (std::vector<unsigned>{diskIndex(3)}))
            << int(l->published.logicalDriveIndex);
    // A spare list that is not marked valid marks no spare, and the mirrors then list none.
    driver->change([](SimXideDescription& d) { d.spareListMarker = 0; });
    ASSERT_EQ(refreshXideLogicalDrives(controller), 0u);
    EXPECT_EQ(disks[3]->published.spareMark, kMemberNo);
    for (LogicalDriveRecord* l : drives()) EXPECT_TRUE(setOf(l->published.spareSet).empty());
}

// Records follow the replies: removed when field 64 is 0xFF, field 32 is 0 or the request fails; the name is
// given once, when the record is made; membership stays.
TEST_F(XideLogicalDrivesTest, RecordsMadeAndRemoved) {
    driver->change([](SimXideDescription& d) {
        d.logicalDrives[0] = logicalDrive(2, 0, {entry(0), entry(1)});
        d.logicalDrives[1] = logicalDrive(1, 0, {entry(2), entry(3)});
        d.logicalDrives[5] = logicalDrive(1, 0, {entry(2)});
    });
    discover();
    ASSERT_EQ(refreshXideLogicalDrives(controller), 0u);
    ASSERT_EQ(drives().size(), 3u);
    const struct {
        const char* name;
        std::function<void(SimXideDescription&)> edit;
        std::vector<BYTE> indexes;
    } steps[] = {
        {"index 1 deleted: field 64 0xFF", [](SimXideDescription& d) { d.logicalDrives.erase(1); }, {0, 5}},
        {"index 5 answers field 32 0", [](SimXideDescription& d) { d.logicalDrives[5].existsField = 0; }, {0}},
        {"index 0's request fails", [](SimXideDescription& d) { d.faults[1].error = 1117; }, {}},
        {"all back",
         [](SimXideDescription& d) {
             d.faults.clear();
             d.logicalDrives[5].existsField = 1;
             d.logicalDrives[1] = logicalDrive(1, 0, {entry(2), entry(3)});
         },
         {0, 1, 5}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        driver->change(s.edit);
        ASSERT_EQ(refreshXideLogicalDrives(controller), 0u);
        std::vector<BYTE> indexes;
        for (LogicalDriveRecord* l : drives()) indexes.push_back(l->published.logicalDriveIndex);
        EXPECT_EQ(indexes, s.indexes);
    }
    for (LogicalDriveRecord* l : drives())
        EXPECT_STREQ(l->published.osDiskName, ("Disk " + std::to_string(2 + l->published.logicalDriveIndex)).c_str());
    for (AtaDiskRecord* d : disks) EXPECT_EQ(d->published.raidMembership, kMemberYes);
}

// Members and spares are matched by model and serial exactly as the disk records hold them; only the entries
// that the replies have room for are read, whatever count the driver reports.
TEST_F(XideLogicalDrivesTest, MatchingAndBounds) {
    driver->change([](SimXideDescription& d) {
        SimXideEntry leading = entry(1);
        leading.serial = "  SN1";
        SimXideEntry otherCase = entry(2);
        otherCase.model = "xide member 2";
        SimXideEntry padded = entry(3);
        padded.serial = "SN3      ";
        d.logicalDrives[0] = logicalDrive(2, 0, {entry(0), leading, otherCase, padded});
        d.logicalDrives[0].reportedMemberCount = 200;
        d.spares = {entry(0), entry(1)};
        d.reportedSpareCount = 100;
    });
    discover();
    ASSERT_EQ(refreshXideLogicalDrives(controller), 0u);
    auto list = drives();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(setOf(list[0]->published.memberSet), (std::vector<unsigned>{diskIndex(0), diskIndex(3)}))
        << "leading blanks and another case do not match; trailing blanks do";
    EXPECT_EQ(disks[1]->published.raidMembership, kMemberNo);
    EXPECT_EQ(disks[0]->published.spareMark, kMemberYes);
    EXPECT_EQ(disks[1]->published.spareMark, kMemberYes);
}

// A record that cannot be allocated stops the walk with the error; the later indexes keep what they had.
TEST_F(XideLogicalDrivesTest, AllocationFailureStopsTheWalk) {
    driver->change([](SimXideDescription& d) { d.logicalDrives[3] = logicalDrive(2, 0, {entry(0), entry(1)}); });
    discover();
    ASSERT_EQ(refreshXideLogicalDrives(controller), 0u);
    driver->change([](SimXideDescription& d) {
        d.logicalDrives[1] = logicalDrive(1, 0, {entry(2)});
        d.logicalDrives[3].state = 15;
    });
    vlw32FailAllocation(1);
    EXPECT_NE(refreshXideLogicalDrives(controller), 0u);
    vlw32FailAllocation(0);
    auto list = drives();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->published.logicalDriveIndex, 3);
    EXPECT_EQ(list[0]->published.status, kDriveStatusOk) << "not refreshed after the failure";
}

// Without a controllerHandle every request fails: no records, no marks.
TEST_F(XideLogicalDrivesTest, NoControllerHandleNoDrives) {
    driver->change([](SimXideDescription& d) {
        d.logicalDrives[0] = logicalDrive(2, 0, {entry(0), entry(1)});
        d.spares = {entry(2)};
    });
    discover();
    ASSERT_EQ(refreshXideLogicalDrives(controller), 0u);
    ASSERT_EQ(drives().size(), 1u);
    closeDeviceHandle(controller->controllerHandle);
    controller->controllerHandle = nullptr;
    EXPECT_EQ(markXideSpares(controller), 0xFFFFFFFFu);
    ASSERT_EQ(refreshXideLogicalDrives(controller), 0u);
    EXPECT_TRUE(drives().empty());
    EXPECT_EQ(disks[2]->published.spareMark, kMemberNo);
}

// Only RAID controllers have logical drives: for any other kind the step answers 0xFFFFFFFF and asks nothing,
// even of a controller whose handle would answer, and leaves its records and disk marks alone.
TEST_F(XideLogicalDrivesTest, OtherKindsHaveNoLogicalDriveStep) {
    driver->change([](SimXideDescription& d) {
        d.logicalDrives[0] = logicalDrive(2, 0, {entry(0), entry(1)});
        d.spares = {entry(2)};
    });
    discover();
    ASSERT_EQ(refreshLogicalDrives(controller), 0u);
    ASSERT_EQ(drives().size(), 1u);
    // What a refresh of this kind would change: the drive's state and the spare.
    driver->change([](SimXideDescription& d) {
        d.logicalDrives.clear();
        d.spares.clear();
    });
    driver->resetCounters();
    for (DWORD kind : {0u, 1u, 2u, 6u, 4u, 0xFFu}) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        controller->kind = kind;
        EXPECT_EQ(refreshLogicalDrives(controller), 0xFFFFFFFFu);
        ASSERT_EQ(drives().size(), 1u);
        EXPECT_EQ(drives()[0]->published.status, kDriveStatusOk);
        EXPECT_EQ(disks[2]->published.spareMark, kMemberYes);
    }
    controller->kind = kKindXideRaid;
    EXPECT_TRUE(driver->counters().functions.empty());
}

}  // namespace
