// The IDE RAID example machine of examples/ide-raid-machine.json, started through the exported entry point: every
// field of the RAID controller's Controller value, of its member disks' AtaDisk values and of the LogicalDrive
// values that the start-up refresh publishes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry/sub_service.h"
#include "host_config_fixture.h"
#include "machine/machine_file.h"
#include "system_fixture.h"

namespace {


std::string machinePath() {
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/tests/system/")) + "/examples/ide-raid-machine.json";
}

template <typename T>
T decode(const std::string& subkey, const char* name) {
    std::vector<BYTE> bytes = readValue((std::string(kIde) + "\\" + subkey).c_str(), name);
    T value{};
    EXPECT_EQ(bytes.size(), sizeof value) << name;
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

std::string fieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

class IdeRaidExampleTest : public HostConfigTest {
protected:
    void SetUp() override {
        HostConfigTest::SetUp();
        std::string error;
        example = simLoadMachineFile(machinePath(), error);
        ASSERT_NE(example, nullptr) << error;
        ASSERT_EQ(simInstallMachine(example.get()), 0u);
    }
    std::unique_ptr<SimMachine> example;
};

TEST_F(IdeRaidExampleTest, PublishesTheRaidControllerItsMembersAndItsLogicalDrives) {
    ASSERT_EQ(SubServiceControl(kControlStart, &hostKey), 0u);
    EXPECT_TRUE(takeEvents().empty());

    ControllerPublished c = decode<ControllerPublished>("Controller", "Controller001");
    EXPECT_EQ(c.controllerIndex, 1);
    EXPECT_EQ(c.condition, kConditionOk);
    EXPECT_EQ(fieldText(c.model, sizeof c.model), "CSB-6 Ultra ATA-100 IDE RAID Controller");
    EXPECT_EQ(fieldText(c.firmwareVersion, sizeof c.firmwareVersion), "G119");
    EXPECT_EQ(DWORD(c.pciSlot), 3u);
    EXPECT_EQ(c.controllerStatus, kControllerStatusOther);
    EXPECT_EQ(c.controllerStatusRollup, kControllerStatusOther);
    EXPECT_EQ(fieldText(c.serialNumber, sizeof c.serialNumber), "");

    const struct {
        const char* value;
        const char* model;
        const char* firmware;
        const char* serial;
        DWORD capacityMB;
        BYTE channel, position, raidMembership, spareMark;
    } members[] = {
        {"AtaDisk001", "Maxtor 6Y080P0", "YAR41BW0", "Y2J4LE8E", 78167, 2, 2, kMemberYes, kMemberNo},
        {"AtaDisk002", "Maxtor 6Y080P0", "YAR41BW0", "Y2J4MKQE", 78167, 2, 3, kMemberYes, kMemberNo},
        {"AtaDisk003", "ST380011A", "3.06", "5JV6RC1Q", 76319, 3, 2, kMemberNo, kMemberYes},
    };
    std::vector<unsigned> index;
    for (const auto& e : members) {
        SCOPED_TRACE(e.value);
        AtaDiskPublished p = decode<AtaDiskPublished>("AtaDisk", e.value);
        index.push_back(p.diskIndex);
        EXPECT_EQ(p.controllerIndex, 1);
        EXPECT_EQ(fieldText(p.model, sizeof p.model), e.model);
        EXPECT_EQ(fieldText(p.firmwareRevision, sizeof p.firmwareRevision), e.firmware);
        EXPECT_EQ(fieldText(p.serialNumber, sizeof p.serialNumber), e.serial);
        EXPECT_EQ(p.status, kDiskStatusOk);
        EXPECT_EQ(p.condition, kConditionOk);
        EXPECT_EQ(p.smartCapable, kMarkYes);
        EXPECT_EQ(DWORD(p.capacityMB), e.capacityMB);
        EXPECT_EQ(p.transferMode, 15);
        EXPECT_EQ(p.channel, e.channel);
        EXPECT_EQ(p.devicePosition, e.position);
        EXPECT_EQ(p.raidMembership, e.raidMembership);
        EXPECT_EQ(p.spareMark, e.spareMark);
        EXPECT_EQ(fieldText(p.osDiskName, sizeof p.osDiskName), "") << "members are not drives of their own to Windows";
        EXPECT_EQ(p.interfaceType, 2);
        EXPECT_EQ(p.sataSpeed, 1);
        EXPECT_EQ(p.mediaType, 0);
        EXPECT_EQ(p.wearStatus, 1);
        EXPECT_EQ(DWORD(p.powerOnHours), kUnknown32);
        EXPECT_EQ(DWORD(p.wearUsed), kUnknown32);
        EXPECT_EQ(DWORD(p.remainingHours), kUnknown32);
        EXPECT_EQ(p.wearLogSupported, kMarkNo);
        EXPECT_EQ(p.wearOutFlag, 0);
        EXPECT_EQ(DWORD(p.wearCountdown), 59u);
        EXPECT_EQ(p.wearDataInvalid, 0);
        EXPECT_EQ(p.wearStatusCopy, 2);
    }

    const struct {
        const char* value;
        BYTE logicalDriveIndex, raidLevel;
        DWORD capacityMB;
        std::vector<unsigned> spares;
        const char* osName;
    } drives[] = {
        {"LogicalDrive000", 0, kRaidLevel1, 60000, {index[2]}, "Disk 1"},
        {"LogicalDrive001", 1, kRaidLevel0, 40000, {}, "Disk 2"},
    };
    EXPECT_EQ(valueNames((std::string(kIde) + "\\LogicalDrive").c_str()),
              (std::vector<std::string>{"LogicalDrive000", "LogicalDrive001"}));
    for (const auto& e : drives) {
        SCOPED_TRACE(e.value);
        LogicalDrivePublished l = decode<LogicalDrivePublished>("LogicalDrive", e.value);
        EXPECT_EQ(l.controllerIndex, 1);
        EXPECT_EQ(l.logicalDriveIndex, e.logicalDriveIndex);
        EXPECT_EQ(l.raidLevel, e.raidLevel);
        EXPECT_EQ(l.status, kDriveStatusOk);
        EXPECT_EQ(l.condition, kConditionOk);
        EXPECT_EQ(l.rebuildingDisk, 255);
        EXPECT_EQ(l.controllerSlot, 3);
        EXPECT_EQ(l.reserved7, 0);
        EXPECT_EQ(DWORD(l.capacityMB), e.capacityMB);
        EXPECT_EQ(DWORD(l.stripeSize), 64u);
        EXPECT_EQ(setOf(l.memberSet), (std::vector<unsigned>{index[0], index[1]}));
        EXPECT_EQ(setOf(l.spareSet), e.spares);
        EXPECT_EQ(fieldText(l.controllerModel, sizeof l.controllerModel), "CSB-6 Ultra ATA-100 IDE RAID Controller");
        EXPECT_EQ(fieldText(l.osDiskName, sizeof l.osDiskName), e.osName);
    }
    EXPECT_EQ(readValue(kIde, "MibStats"), (std::vector<BYTE>{14, 2, 60, 0, 0, 0}));
}

}  // namespace
