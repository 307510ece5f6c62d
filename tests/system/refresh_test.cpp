// The roll-up of conditions and the rules for writing "MibStats" and "SoftwareRevisions".
#include <gtest/gtest.h>

#include "csmi/csmi_controller.h"
#include "dataset/publish.h"
#include "dataset/record_lists.h"
#include "health/refresh.h"
#include "platform/csmi_layout.h"
#include "platform/vlmmdisk.h"
#include "system_fixture.h"

namespace {


class RefreshTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        ASSERT_EQ(resetKeyTree(), 0u);
        dataSet.header.headerRevision = 14;
        dataSet.header.pollIntervalSeconds = 30;
    }
    void TearDown() override {
        releaseControllers(dataSet.controllers);
        SystemTest::TearDown();
    }
    DataSet dataSet{};
};

struct DiskState {
    BYTE condition;
    BYTE raidMembership;
};

struct RollUpCase {
    const char* name;
    std::vector<DiskState> disks;
    std::vector<BYTE> driveConditions;
    BYTE controllerCondition;
};

TEST_F(RefreshTest, ControllerConditionIsTheMaximumWithFailedMembersCountingAsDegraded) {
    const RollUpCase cases[] = {
        {"no disks", {}, {}, 1},
        {"healthy disk", {{2, 3}}, {}, 2},
        {"failed disk outside any drive", {{4, 3}, {2, 3}}, {}, 4},
        {"failed member of a drive", {{4, 2}, {2, 3}}, {}, 3},
        {"failed member and a failed drive", {{4, 2}}, {4}, 4},
        {"failed member and a failed non-member", {{4, 2}, {4, 3}}, {}, 4},
        {"degraded drive only", {}, {3}, 3},
        {"condition 0 of a disk never raises", {{0, 3}}, {}, 1},
    };
    for (const RollUpCase& c : cases) {
        releaseControllers(dataSet.controllers);
        dataSet.controllers = nullptr;
        ControllerRecord* controller = addController(&dataSet, 0);
        for (const DiskState& d : c.disks) {
            AtaDiskRecord* disk = addDisk(controller);
            disk->published.condition = d.condition;
            disk->published.raidMembership = d.raidMembership;
        }
        for (BYTE condition : c.driveConditions) addLogicalDrive(controller, 0)->published.condition = condition;
        EXPECT_EQ(refresh(&dataSet, false), 0u) << c.name;
        EXPECT_EQ(controller->published.condition, c.controllerCondition) << c.name;
        EXPECT_EQ(dataSet.header.overallCondition, c.controllerCondition) << c.name;
        EXPECT_EQ(controller->published.controllerStatus, 1) << c.name;
        EXPECT_EQ(controller->published.controllerStatusRollup, 1) << c.name;
        EXPECT_EQ(controller->pollIntervalSeconds, 30u) << c.name;
    }
}

TEST_F(RefreshTest, OverallIsTheHighestControllerAndOneWithoutControllers) {
    EXPECT_EQ(refresh(&dataSet, false), 0u);
    EXPECT_EQ(dataSet.header.overallCondition, 1);
    addDisk(addController(&dataSet, 0))->published.condition = 2;
    addDisk(addController(&dataSet, 1))->published.condition = 3;
    EXPECT_EQ(refresh(&dataSet, false), 0u);
    EXPECT_EQ(dataSet.header.overallCondition, 3);
}

TEST_F(RefreshTest, MibStatsIsWrittenOnlyWhenTheOverallConditionChanges) {
    AtaDiskRecord* disk = addDisk(addController(&dataSet, 0));
    disk->published.condition = 2;
    ASSERT_EQ(refresh(&dataSet, true), 0u);
    EXPECT_EQ(readValue(kIde, "MibStats"), (std::vector<BYTE>{14, 2, 30, 0, 0, 0}));
    EXPECT_EQ(readValue(kIde, "SoftwareRevisions"), (std::vector<BYTE>{1, 11, 0}));

    // Same condition: "MibStats" stays as another party left it.
    HKEY ide = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kIde, &ide), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(ide, "MibStats"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValueA(ide, "SoftwareRevisions"), ERROR_SUCCESS);
    ASSERT_EQ(refresh(&dataSet, false), 0u);
    EXPECT_TRUE(readValue(kIde, "MibStats").empty());

    disk->published.condition = 4;
    ASSERT_EQ(refresh(&dataSet, false), 0u);
    EXPECT_EQ(readValue(kIde, "MibStats"), (std::vector<BYTE>{14, 4, 30, 0, 0, 0}));
    EXPECT_TRUE(readValue(kIde, "SoftwareRevisions").empty()) << "only the start-up refresh writes revisions";
    RegCloseKey(ide);
}

TEST_F(RefreshTest, HeaderResultReplacesAListWriterFailure) {
    addDisk(addController(&dataSet, 0))->published.condition = 2;
    HKEY system = nullptr;
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(system, "VelmarStorage\\Ide\\Controller"), ERROR_SUCCESS);
    RegCloseKey(system);

    // At start-up "MibStats" is written, so the Controller failure is lost and the revisions follow.
    EXPECT_EQ(refresh(&dataSet, true), 0u);
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E03, "VelmarStorage\\Ide\\Controller", 2)}));
    EXPECT_EQ(readValue(kIde, "SoftwareRevisions"), (std::vector<BYTE>{1, 11, 0}));

    // The writer created the key again; deleted once more, with the overall condition unchanged, the writer's
    // failure is the result.
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(system, "VelmarStorage\\Ide\\Controller"), ERROR_SUCCESS);
    RegCloseKey(system);
    EXPECT_EQ(refresh(&dataSet, false), 2u);
    EXPECT_EQ(takeEvents().size(), 1u);
}

struct HeaderFaultCase {
    const char* function;
    const char* name;
    std::vector<std::string> events;
    DWORD result;
};

// "MibStats" is written only when the overall condition changes; a change whose write failed is written by the
// next refresh, so the published condition does not stay wrong until the next start-up.
TEST_F(RefreshTest, FailedMibStatsWriteIsWrittenAgainByTheNextRefresh) {
    const HeaderFaultCase cases[] = {
        {"RegOpenKeyExA", "SYSTEM", {eventLine(0x84350E01, nullptr, 5)}, 5},
        {"RegOpenKeyExA", "VelmarStorage\\Ide", {eventLine(0x84350E03, "VelmarStorage\\Ide", 5)}, 5},
        {"RegSetValueExA", "MibStats", {}, 0},
    };
    for (const HeaderFaultCase& c : cases) {
        releaseControllers(dataSet.controllers);
        dataSet.controllers = nullptr;
        dataSet.header.overallCondition = 0;
        AtaDiskRecord* disk = addDisk(addController(&dataSet, 0));
        disk->published.condition = 2;
        ASSERT_EQ(refresh(&dataSet, true), 0u) << c.name;
        takeEvents();
        // publishAll opens SYSTEM first; the header's own opening is the second one of the refresh.
        disk->published.condition = 3;
        ASSERT_EQ(publishAll(&dataSet), 0u);
        if (std::string(c.name) == "SYSTEM") {
            // Let the list writers' opening of SYSTEM pass, fail the header's.
            unsigned long before = vlw32RegistryCallCount();
            ASSERT_EQ(publishAll(&dataSet), 0u);
            vlw32FailRegistryCall(static_cast<unsigned>(vlw32RegistryCallCount() - before) + 1, ERROR_ACCESS_DENIED);
        } else {
            vlw32FailRegistryCallNamed(c.function, c.name, ERROR_ACCESS_DENIED);
        }
        EXPECT_EQ(refresh(&dataSet, false), c.result) << c.name;
        char hit[320];
        vlw32InjectedRegistryCall(hit, sizeof hit);
        EXPECT_EQ(std::string(hit), std::string(c.function) + " " + c.name);
        vlw32FailRegistryCall(0, 0);
        EXPECT_EQ(takeEvents(), c.events) << c.name;
        EXPECT_EQ(readValue(kIde, "MibStats"), (std::vector<BYTE>{14, 2, 30, 0, 0, 0})) << c.name;

        EXPECT_EQ(refresh(&dataSet, false), 0u) << c.name;
        EXPECT_TRUE(takeEvents().empty()) << c.name;
        EXPECT_EQ(readValue(kIde, "MibStats"), (std::vector<BYTE>{14, 3, 30, 0, 0, 0})) << c.name;
        EXPECT_EQ(dataSet.header.overallCondition, 3) << c.name;
        // Written once: a further refresh with the same condition leaves another party's value alone.
        HKEY ide = nullptr;
        ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kIde, &ide), ERROR_SUCCESS);
        ASSERT_EQ(RegDeleteValueA(ide, "MibStats"), ERROR_SUCCESS);
        RegCloseKey(ide);
        EXPECT_EQ(refresh(&dataSet, false), 0u) << c.name;
        EXPECT_TRUE(readValue(kIde, "MibStats").empty()) << c.name;
    }
}

struct CsmiStatusCase {
    const char* name;
    uint32_t status;
    SimCsmiFailure failure;
    BYTE controllerStatus;
    BYTE condition;
};

TEST_F(RefreshTest, CsmiControllerStatusDecidesTheControllerStatus) {
    const CsmiStatusCase cases[] = {
        {"good", 1, {}, 2, 2},
        {"failed, with a healthy disk", 2, {}, 3, 3},
        {"offline", 3, {}, 1, 2},
        {"power off", 4, {}, 1, 2},
        {"request fails with a Windows error", 1, {31, 0}, 1, 2},
        {"request answers a CSMI failure", 2, {0, 1}, 1, 2},
    };
    std::shared_ptr<SimCsmiController> model = simAddCsmiController(machine, 2, SimCsmiDescription{}, "simcsmi");
    ControllerRecord* c = addController(&dataSet, 0, kKindCsmiRaid);
    ASSERT_EQ(allocRecord(&c->controllerHandle), 0u);
    ASSERT_EQ(CsmiSasOpenHandle(2, &c->controllerHandle->osHandle), 0u);
    addDisk(c)->published.condition = 2;
    for (const CsmiStatusCase& k : cases) {
        model->change([&](SimCsmiDescription& d) {
            d.status.status = k.status;
            d.failures.clear();
            if (k.failure.windowsError != 0 || k.failure.csmiReturnCode != 0)
                d.failures[kCsmiGetCntlrStatus] = k.failure;
        });
        EXPECT_EQ(refresh(&dataSet, false), 0u) << k.name;
        EXPECT_EQ(c->published.controllerStatus, k.controllerStatus) << k.name;
        EXPECT_EQ(c->published.controllerStatusRollup, k.controllerStatus) << k.name;
        EXPECT_EQ(c->published.condition, k.condition) << k.name;
    }
    EXPECT_EQ(model->counters().malformed, 0u);
    EXPECT_TRUE(takeEvents().empty()) << "a status that cannot be read is absorbed, not reported";
}

TEST_F(RefreshTest, CsmiControllerWithoutHandleKeepsStatusOther) {
    addDisk(addController(&dataSet, 0, kKindCsmiRaid))->published.condition = 2;
    EXPECT_EQ(refresh(&dataSet, false), 0u);
    EXPECT_EQ(dataSet.controllers->published.controllerStatus, 1);
    EXPECT_EQ(dataSet.controllers->published.condition, 2);
}

}  // namespace
