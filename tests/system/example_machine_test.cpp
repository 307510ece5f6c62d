// The example machine of examples/example-machine.json, started through the exported entry point: every field of
// the Controller, AtaDisk, AtapiDevice and Identification values it publishes.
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

constexpr char kControllerKey[] = "SYSTEM\\VelmarStorage\\Ide\\Controller";
constexpr char kDiskKey[] = "SYSTEM\\VelmarStorage\\Ide\\AtaDisk";
constexpr char kLogicalDriveKey[] = "SYSTEM\\VelmarStorage\\Ide\\LogicalDrive";
constexpr char kAtapiKey[] = "SYSTEM\\VelmarStorage\\Ide\\AtapiDevice";
constexpr char kIdentificationKey[] = "SYSTEM\\VelmarStorage\\Ide\\Device";

std::string exampleMachinePath() {
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/tests/system/")) + "/examples/example-machine.json";
}

template <typename T>
T decode(const std::vector<BYTE>& bytes) {
    T value{};
    EXPECT_EQ(bytes.size(), sizeof value);
    std::memcpy(&value, bytes.data(), std::min(bytes.size(), sizeof value));
    return value;
}

std::string text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

class ExampleMachineTest : public HostConfigTest {
protected:
    void SetUp() override {
        HostConfigTest::SetUp();
        std::string error;
        example = simLoadMachineFile(exampleMachinePath(), error);
        ASSERT_NE(example, nullptr) << error;
        ASSERT_EQ(simInstallMachine(example.get()), 0u);
    }
    std::unique_ptr<SimMachine> example;
};

struct ControllerRow {
    BYTE condition;
    const char* model;
    const char* firmware;
    DWORD pciSlot;
    BYTE status;
    const char* serial;
};

struct DiskRow {
    BYTE controllerIndex;
    const char* model;
    const char* firmware;
    const char* serial;
    BYTE status, condition, smartCapable;
    DWORD capacityMB;
    BYTE transferMode, channel;
    int position;  // below 0: diskIndex + 4
    const char* osName;
    BYTE interfaceType, sataSpeed, mediaType;
    BYTE wearStatus;
    DWORD powerOnHours, wearUsed, remainingHours;
    BYTE wearLogSupported;
    DWORD wearCountdown;
    BYTE raidMembership = 3;
};

TEST_F(ExampleMachineTest, PublishesEveryControllerAndDiskField) {
    ASSERT_EQ(SubServiceControl(kControlStart, &hostKey), 0u);
    EXPECT_TRUE(takeEvents().empty());

    const ControllerRow controllers[] = {
        {2, "Standard IDE Controller", "", kUnknown32, 1, ""},
        {2, "Velmar ATA/100 IDE Controller", "", kUnknown32, 1, ""},
        {2, "Standard IDE Controller", "", kUnknown32, 1, ""},
        {2, "QX 6-Port SATA RAID Controller", "5.2.1.7", 6, 2, "QX0042"},
    };
    ASSERT_EQ(valueNames(kControllerKey),
              (std::vector<std::string>{"Controller000", "Controller001", "Controller002", "Controller003"}));
    for (unsigned i = 0; i < 4; ++i) {
        SCOPED_TRACE("controller " + std::to_string(i));
        char name[32];
        std::snprintf(name, sizeof name, "Controller%03X", i);
        ControllerPublished p = decode<ControllerPublished>(readValue(kControllerKey, name));
        const ControllerRow& e = controllers[i];
        EXPECT_EQ(p.controllerIndex, i);
        EXPECT_EQ(p.condition, e.condition);
        EXPECT_EQ(text(p.model, sizeof p.model), e.model);
        EXPECT_EQ(text(p.firmwareVersion, sizeof p.firmwareVersion), e.firmware);
        EXPECT_EQ(p.pciSlot, e.pciSlot);
        EXPECT_EQ(p.controllerStatus, e.status);
        EXPECT_EQ(p.controllerStatusRollup, e.status);
        EXPECT_EQ(text(p.serialNumber, sizeof p.serialNumber), e.serial);
    }

    // Rotating and parallel disks have no wear log; every polled disk's countdown was reloaded by the start-up
    // refresh at 3600 / 60 s polls and stepped once. The SSD's log: 8000 hours at 40.00 % used.
    constexpr DWORD U = kUnknown32;
    const DiskRow disks[] = {
        {0, "Maxtor 96147H8", "BAC51KJ0", "N80BR8EC", 2, 2, 2, 58623, 15, 2, 2, "Disk 0", 2, 1, 0, 1, U, U, U, 1, 59},
        {0, "ST320410A", "3.39", "5FC2F3K7", 2, 2, 2, 19091, 9, 2, 3, "Disk 1", 2, 1, 0, 1, U, U, U, 1, 59},
        {0, "QX SSD 120", "QX03A", "QXS0000120", 2, 2, 2, 114473, 1, 4, -1, "Disk 2", 3, 3, 3,
         2, 8000,         4000,    12000,        2, 59},
        {1,          "WDC WD2500JB-00REA0",
         "20.00K20", "WD-WCANK1234567",
         2,          2,
         2,          238475,
         14,         2,
         2,          "Disk 3",
         2,          1,
         0,          1,
         U,          U,
         U,          1,
         59},
        {2,          "WDC WD5000AAKS-00TMA0",
         "12.01C01", "WD-WCAPW0493929",
         2,          2,
         2,          476940,
         1,          4,
         -1,         "Disk 4",
         3,          3,
         2,          1,
         U,          U,
         U,          1,
         59},
        // The CSMI disks: never polled; status, condition and membership from the controller's RAID 1 set.
        {3, "ST3500320NS", "SN06", "9QM1ABCD", 2, 2, 1, 476940, 1, 4, 21, "", 3, 3, 2, 1, U, U, U, 0, 0, 2},
        {3, "ST3500320NS", "SN06", "9QM1EFGH", 2, 2, 1, 476940, 1, 4, 23, "", 3, 2, 2, 1, U, U, U, 0, 0, 2},
    };
    std::vector<std::string> names = valueNames(kDiskKey);
    ASSERT_EQ(names.size(), 7u);
    int firstIndex = -1;
    for (unsigned i = 0; i < 7; ++i) {
        SCOPED_TRACE(names[i]);
        AtaDiskPublished p = decode<AtaDiskPublished>(readValue(kDiskKey, names[i].c_str()));
        const DiskRow& e = disks[i];
        if (firstIndex < 0) firstIndex = p.diskIndex;
        EXPECT_EQ(p.diskIndex, BYTE(firstIndex + i)) << "disks take the counter in discovery order";
        EXPECT_EQ(p.controllerIndex, e.controllerIndex);
        EXPECT_EQ(text(p.model, sizeof p.model), e.model);
        EXPECT_EQ(text(p.firmwareRevision, sizeof p.firmwareRevision), e.firmware);
        EXPECT_EQ(text(p.serialNumber, sizeof p.serialNumber), e.serial);
        EXPECT_EQ(p.status, e.status);
        EXPECT_EQ(p.condition, e.condition);
        EXPECT_EQ(p.smartCapable, e.smartCapable);
        EXPECT_EQ(DWORD(p.capacityMB), DWORD(e.capacityMB));
        EXPECT_EQ(p.transferMode, e.transferMode);
        EXPECT_EQ(p.channel, e.channel);
        EXPECT_EQ(p.devicePosition, e.position < 0 ? BYTE(p.diskIndex + 4) : BYTE(e.position));
        EXPECT_EQ(p.raidMembership, e.raidMembership);
        EXPECT_EQ(p.spareMark, 3);
        EXPECT_EQ(text(p.osDiskName, sizeof p.osDiskName), e.osName);
        EXPECT_EQ(p.interfaceType, e.interfaceType);
        EXPECT_EQ(p.sataSpeed, e.sataSpeed);
        EXPECT_EQ(p.mediaType, e.mediaType);
        EXPECT_EQ(p.wearStatus, e.wearStatus);
        EXPECT_EQ(DWORD(p.powerOnHours), DWORD(e.powerOnHours));
        EXPECT_EQ(DWORD(p.wearUsed), DWORD(e.wearUsed));
        EXPECT_EQ(DWORD(p.remainingHours), DWORD(e.remainingHours));
        EXPECT_EQ(p.wearLogSupported, e.wearLogSupported);
        EXPECT_EQ(p.wearOutFlag, 0);
        EXPECT_EQ(DWORD(p.wearCountdown), DWORD(e.wearCountdown));
        EXPECT_EQ(p.wearDataInvalid, 0);
        EXPECT_EQ(p.wearStatusCopy, 2);
    }
    EXPECT_EQ(readValue("SYSTEM\\VelmarStorage\\Ide", "MibStats"), (std::vector<BYTE>{14, 2, 60, 0, 0, 0}));

    ASSERT_EQ(valueNames(kLogicalDriveKey), std::vector<std::string>{"LogicalDrive000"});
    LogicalDrivePublished l = decode<LogicalDrivePublished>(readValue(kLogicalDriveKey, "LogicalDrive000"));
    EXPECT_EQ(l.controllerIndex, 3);
    EXPECT_EQ(l.logicalDriveIndex, 0);
    EXPECT_EQ(l.raidLevel, 3) << "RAID 1";
    EXPECT_EQ(l.status, 2);
    EXPECT_EQ(l.condition, 2);
    EXPECT_EQ(l.rebuildingDisk, 255);
    EXPECT_EQ(l.controllerSlot, 6);
    EXPECT_EQ(DWORD(l.capacityMB), 476837u);
    EXPECT_EQ(DWORD(l.stripeSize), 64u);
    EXPECT_EQ(std::vector<BYTE>(l.memberSet, l.memberSet + 3),
              (std::vector<BYTE>{2, BYTE(firstIndex + 5), BYTE(firstIndex + 6)}));
    EXPECT_EQ(l.spareSet[0], 0);
    EXPECT_EQ(text(l.controllerModel, sizeof l.controllerModel), "QX 6-Port SATA RAID Controller");
    EXPECT_EQ(l.osDiskName[0], 0);
}

// The DVD-ROM at target 1 of the IDE pair's secondary channel and the ZIP drive at target 0 of the ATA/100 pair's
// secondary channel; the channels' fixed disks give no ATAPI record. Only the DVD-ROM fills a slot: number 3.
TEST_F(ExampleMachineTest, PublishesItsAtapiDevicesAndTheirIdentification) {
    ASSERT_EQ(SubServiceControl(kControlStart, &hostKey), 0u);
    struct AtapiRow {
        BYTE controllerIndex;
        const char* model;
        const char* revision;
        BYTE type, subtype, channel, position;
    };
    const AtapiRow rows[] = {
        {0, "VELMAR DVD-ROM 16X     ", "1.04", 7, 1, 3, 3},
        {1, "VELMAR ZIP 250         ", "42.S", 2, 3, 3, 2},
    };
    ASSERT_EQ(valueNames(kAtapiKey), (std::vector<std::string>{"AtapiDevice0", "AtapiDevice1"}));
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE("ATAPI device " + std::to_string(i));
        std::vector<BYTE> bytes = readValue(kAtapiKey, ("AtapiDevice" + std::to_string(i)).c_str());
        AtapiDevicePublished p = decode<AtapiDevicePublished>(bytes);
        const AtapiRow& e = rows[i];
        EXPECT_EQ(p.controllerIndex, e.controllerIndex);
        EXPECT_EQ(p.deviceIndex, i);
        EXPECT_EQ(text(p.model, sizeof p.model), e.model);
        EXPECT_EQ(text(p.revision, sizeof p.revision), e.revision);
        EXPECT_EQ(p.deviceType, e.type);
        EXPECT_EQ(p.deviceSubtype, e.subtype);
        EXPECT_EQ(p.channel, e.channel);
        EXPECT_EQ(p.devicePosition, e.position);
        // Every byte no rule sets is 0.
        size_t modelEnd = offsetof(AtapiDevicePublished, model) + std::strlen(e.model);
        for (size_t b = modelEnd; b < offsetof(AtapiDevicePublished, revision); ++b) EXPECT_EQ(bytes[b], 0) << b;
        for (size_t b = offsetof(AtapiDevicePublished, reserved48); b < offsetof(AtapiDevicePublished, deviceType); ++b)
            EXPECT_EQ(bytes[b], 0) << b;
    }
    ASSERT_EQ(valueNames(kIdentificationKey), std::vector<std::string>{"Identification0"});
    std::vector<BYTE> slot = readValue(kIdentificationKey, "Identification0");
    ASSERT_EQ(slot.size(), sizeof(IdentificationPublished));
    std::vector<BYTE> expected(sizeof(IdentificationPublished), 0);
    auto put32 = [&](size_t at, DWORD v) { std::memcpy(expected.data() + at, &v, 4); };
    put32(offsetof(IdentificationPublished, slotNumber), 3);
    std::memcpy(expected.data() + offsetof(IdentificationPublished, model), rows[0].model, std::strlen(rows[0].model));
    std::memcpy(expected.data() + offsetof(IdentificationPublished, revision), "1.04", 4);
    put32(offsetof(IdentificationPublished, constant76), 1);
    put32(offsetof(IdentificationPublished, deviceType), 7);
    put32(offsetof(IdentificationPublished, deviceSubtype), 1);
    put32(offsetof(IdentificationPublished, constant120), 1);
    put32(offsetof(IdentificationPublished, constant124), 1);
    put32(offsetof(IdentificationPublished, constant128), 1);
    EXPECT_EQ(slot, expected);
}

}  // namespace
