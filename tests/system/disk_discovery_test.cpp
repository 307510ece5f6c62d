// Disk discovery on simulated machines: which drives are tried, which become disks of which controller, the CSMI
// walk over the phys, and what the first poll leaves.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ata/ata_disk_model.h"
#include "csmi/csmi_controller.h"
#include "csmi_fixture.h"
#include "dataset/record_lists.h"
#include "discovery/controller_enumeration.h"
#include "discovery/disk_discovery.h"
#include "drive/physical_drive_model.h"
#include "platform/csmi_layout.h"
#include "scsi/scsi_port_model.h"
#include "system_fixture.h"

namespace {

constexpr BYTE kSmartCommand = 0xB0;

std::shared_ptr<SimAtaDisk> parallelDisk(const std::string& serial) {
    SimAtaDiskDescription d;
    d.identity.serial = serial;
    d.identity.sectors28 = 120060864;
    return std::make_shared<SimAtaDisk>(d);
}

class DiskDiscoveryTest : public SystemTest {
protected:
    void TearDown() override {
        releaseControllers(dataSet.controllers);
        SystemTest::TearDown();
    }
    std::shared_ptr<SimPhysicalDrive> drive(unsigned number, BYTE port, BYTE target, std::shared_ptr<SimAtaDisk> disk) {
        SimPhysicalDriveDescription d;
        d.port = port;
        d.targetId = target;
        d.disk = std::move(disk);
        return simAddPhysicalDrive(machine, number, d);
    }
    void discover() {
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        ASSERT_EQ(enumerateControllers(&dataSet), 0u);
        EXPECT_EQ(discoverAtaDisks(&dataSet), 0u);
    }
    ControllerRecord* controllerAt(unsigned position) {
        ControllerRecord* c = dataSet.controllers;
        while (c != nullptr && position-- > 0) c = c->next;
        return c;
    }
    static std::vector<AtaDiskRecord*> disksOf(ControllerRecord* c) {
        std::vector<AtaDiskRecord*> list;
        for (AtaDiskRecord* d = c ? c->disks : nullptr; d != nullptr; d = d->next) list.push_back(d);
        return list;
    }
    unsigned opens(const std::string& path) {
        std::lock_guard<std::mutex> guard(machine.countsLock);
        auto found = machine.opens.find(simUpperPath(path));
        return found == machine.opens.end() ? 0 : found->second;
    }
    DataSet dataSet{};
};

TEST_F(DiskDiscoveryTest, StandardChannelsGiveOneDiskPerAnsweringDrive) {
    machine.version = 0x0A280105;  // Windows 5.1: the two channels are one controller
    simAddPort(machine, 0, "Atapi");
    simAddPort(machine, 1, "Atapi");
    simAddPort(machine, 2, "foo");  // a driver the system does not manage
    auto d0 = drive(0, 0, 0, parallelDisk("P0"));
    auto d3 = drive(3, 1, 1, parallelDisk("S1"));
    auto unmanaged = drive(7, 2, 0, parallelDisk("X"));
    SimAtaDiskDescription silent;
    silent.identifyNoData = true;
    auto quiet = drive(9, 0, 1, std::make_shared<SimAtaDisk>(silent));
    auto last = drive(254, 1, 0, parallelDisk("LAST"));
    discover();

    ControllerRecord* c = controllerAt(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(controllerAt(1), nullptr);
    std::vector<AtaDiskRecord*> disks = disksOf(c);
    ASSERT_EQ(disks.size(), 3u);
    struct Seen {
        const char* serial;
        BYTE channel, position;
        const char* name;
    } expected[] = {{"P0", 2, 2, "Disk 0"}, {"S1", 3, 3, "Disk 3"}, {"LAST", 3, 2, "Disk 254"}};
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].serial);
        const AtaDiskPublished& p = disks[i]->published;
        EXPECT_STREQ(p.serialNumber, expected[i].serial);
        EXPECT_EQ(p.channel, expected[i].channel);
        EXPECT_EQ(p.devicePosition, expected[i].position);
        EXPECT_STREQ(p.osDiskName, expected[i].name);
        EXPECT_EQ(p.interfaceType, 2);
        EXPECT_EQ(p.transferMode, 15);
        EXPECT_EQ(DWORD(p.capacityMB), 58623u);
        EXPECT_EQ(p.status, 2) << "the first poll found the verdict good";
        EXPECT_EQ(p.smartCapable, 2);
        EXPECT_EQ(disks[i]->pollStatus, 1);
        EXPECT_EQ(p.controllerIndex, 0);
    }
    EXPECT_LT(disks[0]->published.diskIndex, disks[1]->published.diskIndex);
    EXPECT_EQ(monitoredDisks(&dataSet), 3u);
    EXPECT_EQ(d0->openHandles(), 1u) << "the record keeps its handle";
    EXPECT_EQ(unmanaged->openHandles(), 0u) << "a drive of an unmanaged port is closed at opening";
    EXPECT_EQ(quiet->openHandles(), 0u) << "a drive answering no IDENTIFY data is closed";
    EXPECT_EQ(opens("\\\\.\\PhysicalDrive200"), 1u) << "gaps do not end the walk";
    EXPECT_EQ(opens("\\\\.\\PhysicalDrive254"), 1u);
    EXPECT_EQ(opens("\\\\.\\PhysicalDrive255"), 0u) << "drive 255 is never tried";
}

TEST_F(DiskDiscoveryTest, DriveOnAPortOfNoControllerIsClosed) {
    machine.version = 0x0A280105;
    simAddPort(machine, 0, "Atapi");
    simAddPort(machine, 70, "Atapi");  // managed driver, but beyond the ports that become controllers
    auto far = drive(1, 70, 0, parallelDisk("FAR"));
    discover();
    EXPECT_EQ(far->openHandles(), 0u);
    EXPECT_EQ(controllerAt(0)->disks, nullptr);
    EXPECT_EQ(opens("\\\\.\\PhysicalDrive1"), 1u);
}

TEST_F(DiskDiscoveryTest, FirstPollDecidesMonitoring) {
    machine.version = 0x1DB10106;
    simAddPort(machine, 0, "storahci");
    SimScsiPortDescription adapter;
    adapter.busType = 11;
    simAddScsiPort(machine, 0, adapter);
    SimAtaDiskDescription failing;
    failing.identity.serialTransport = true;
    failing.identity.sataSpeeds = 0x2;
    failing.identity.rotationRate = 7200;
    failing.smart.verdict = SimSmartVerdict::failing;
    auto failingDisk = std::make_shared<SimAtaDisk>(failing);
    drive(0, 0, 0, failingDisk);
    SimAtaDiskDescription exceeded = failing;
    exceeded.smart.verdict = SimSmartVerdict::exceeded;
    drive(1, 0, 1, std::make_shared<SimAtaDisk>(exceeded));
    discover();

    std::vector<AtaDiskRecord*> disks = disksOf(controllerAt(0));
    ASSERT_EQ(disks.size(), 2u);
    const AtaDiskPublished& f = disks[0]->published;
    EXPECT_EQ(f.status, 1) << "a disk that cannot report its verdict is other, not failed";
    EXPECT_EQ(f.condition, 1);
    EXPECT_EQ(f.smartCapable, 1);
    EXPECT_EQ(disks[0]->pollStatus, 0);
    EXPECT_EQ(f.interfaceType, 3);
    EXPECT_EQ(f.sataSpeed, 2);
    EXPECT_EQ(f.mediaType, 2);
    EXPECT_EQ(f.channel, 4);
    EXPECT_EQ(f.devicePosition, BYTE(f.diskIndex + 4));
    EXPECT_STREQ(f.osDiskName, "Disk 0");
    const AtaDiskPublished& e = disks[1]->published;
    EXPECT_EQ(e.status, 3);
    EXPECT_EQ(e.condition, 3);
    EXPECT_EQ(e.smartCapable, 2);
    EXPECT_EQ(disks[1]->pollStatus, 1);
    EXPECT_EQ(monitoredDisks(&dataSet), 1u) << "only the disk whose first poll answered counts";
    EXPECT_EQ(failingDisk->commandCounts()[kSmartCommand], 1u) << "one first poll, none after it failed";
}

struct CsmiMachine {
    std::shared_ptr<SimCsmiController> controller;
    std::vector<std::shared_ptr<SimAtaDisk>> disks;
};

CsmiMachine addCsmi(SimMachine& machine, int port, unsigned phys, std::vector<unsigned> withDisks,
                    std::optional<uint8_t> reported = {}) {
    CsmiMachine m;
    SimCsmiDescription d;
    d.config.boardId = 0x32271E27;
    d.reportedPhyCount = reported;
    for (unsigned i = 0; i < phys; ++i) {
        SimCsmiPhy phy;
        phy.portIdentifier = uint8_t(i);
        if (std::find(withDisks.begin(), withDisks.end(), i) != withDisks.end()) {
            phy.deviceType = kCsmiDeviceEnd;
            phy.targetProtocols = kCsmiProtocolSata;
            auto disk = csmiSerialDisk("PHY" + std::to_string(i));
            phy.ata = simAtaDiskStpResponder(disk);
            m.disks.push_back(disk);
        } else if (i % 2 == 1) {
            phy.deviceType = kCsmiDeviceEdgeExpander;  // not an end device: skipped
        }
        d.phys.push_back(phy);
    }
    m.controller = simAddCsmiController(machine, port, d, "iaStor");
    return m;
}

TEST_F(DiskDiscoveryTest, CsmiDisksAreTheEndDevicesOnThePhys) {
    CsmiMachine m = addCsmi(machine, 2, 4, {0, 2});
    auto volume0 = drive(0, 2, 0, nullptr);
    auto volume1 = drive(1, 2, 1, nullptr);
    discover();

    ControllerRecord* c = controllerAt(0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, kKindCsmiRaid);
    std::vector<AtaDiskRecord*> disks = disksOf(c);
    ASSERT_EQ(disks.size(), 2u);
    const BYTE positions[] = {21, 23};
    const char* serials[] = {"PHY0", "PHY2"};
    for (unsigned i = 0; i < 2; ++i) {
        SCOPED_TRACE(serials[i]);
        const AtaDiskPublished& p = disks[i]->published;
        EXPECT_STREQ(p.serialNumber, serials[i]);
        EXPECT_EQ(p.devicePosition, positions[i]);
        EXPECT_EQ(p.channel, 4);
        EXPECT_EQ(p.interfaceType, 3);
        EXPECT_EQ(p.osDiskName[0], 0);
        EXPECT_EQ(p.status, 1);
        EXPECT_EQ(p.condition, 1);
        EXPECT_EQ(p.smartCapable, 1);
        EXPECT_EQ(p.wearLogSupported, 0) << "never polled";
        EXPECT_EQ(disks[i]->pollStatus, 0);
        EXPECT_EQ(disks[i]->handle->phyPresence, kPhyPresent);
        EXPECT_EQ(disks[i]->handle->phyChangeCount, 0);
        EXPECT_EQ(disks[i]->handle->phyIndex, i * 2);
        EXPECT_EQ(m.disks[i]->commandCounts()[kSmartCommand], 0u) << "no SMART status poll";
    }
    EXPECT_EQ(monitoredDisks(&dataSet), 2u);
    EXPECT_EQ(m.controller->counters().requests[kCsmiGetPhyInfo], 1u)
        << "the second drive of the controller finds its disks already there";
    EXPECT_EQ(volume0->openHandles(), 0u);
    EXPECT_EQ(volume1->openHandles(), 0u);
    EXPECT_EQ(m.controller->counters().malformed, 0u);
}

TEST_F(DiskDiscoveryTest, CsmiWalkReadsNoMoreThanTheEntriesTheReplyHolds) {
    // 40 phys described, 255 reported: the reply carries 32 entries, and only those are looked at.
    CsmiMachine m = addCsmi(machine, 3, 40, {0, 31, 32, 39}, 255);
    drive(0, 3, 0, nullptr);
    discover();
    std::vector<AtaDiskRecord*> disks = disksOf(controllerAt(0));
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0]->published.devicePosition, 21);
    EXPECT_EQ(disks[1]->published.devicePosition, 52);
    EXPECT_EQ(m.disks[2]->commandCounts()[0xEC], 0u) << "phy 32 is beyond the reply";
    EXPECT_EQ(m.controller->counters().malformed, 0u);
}

TEST_F(DiskDiscoveryTest, CsmiPhyInfoFailingLeavesTheControllerWithoutDisks) {
    CsmiMachine m = addCsmi(machine, 2, 2, {0});
    m.controller->change([](SimCsmiDescription& d) { d.failures[kCsmiGetPhyInfo] = {0, 1}; });
    auto v0 = drive(0, 2, 0, nullptr);
    drive(1, 2, 1, nullptr);
    discover();
    EXPECT_EQ(controllerAt(0)->disks, nullptr);
    EXPECT_EQ(m.controller->counters().requests[kCsmiGetPhyInfo], 2u) << "each drive of the port tries again";
    EXPECT_EQ(v0->openHandles(), 0u);
    EXPECT_EQ(monitoredDisks(&dataSet), 0u);
}

}  // namespace
