// The system's reading of every XIDE reply, held to the driver protocol's offsets by replies written byte for
// byte here: each field is put at its offset as a number in this file, never through a layout name, so that a
// wrong offset on either side of the request fails here.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ata/ata_disk_model.h"
#include "dataset/record_lists.h"
#include "device/ata_transport.h"
#include "device/xide_request.h"
#include "discovery/controller_enumeration.h"
#include "discovery/disk_discovery.h"
#include "discovery/logical_drives.h"
#include "discovery/xide_controller_identity.h"
#include "health/refresh.h"
#include "drive/physical_drive_model.h"
#include "system_fixture.h"
#include "xide/xide_driver.h"

namespace {

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
void putText(Bytes& b, size_t at, size_t width, const std::string& text) {
    std::memset(&b[at], ' ', width);
    std::memcpy(&b[at], text.data(), text.size());
}
// An IDENTIFY text field: two characters a word, the first in the high byte.
void putIdentifyText(Bytes& b, size_t at, size_t width, const std::string& text) {
    std::string padded = text + std::string(width - text.size(), ' ');
    for (size_t i = 0; i < width; ++i) b[at + (i ^ 1)] = uint8_t(padded[i]);
}

std::shared_ptr<SimAtaDisk> memberDisk(unsigned i) {
    SimAtaDiskDescription d;
    d.identity.model = "LIT MODEL " + std::to_string(i);
    d.identity.serial = "LITSN" + std::to_string(i);
    return std::make_shared<SimAtaDisk>(d);
}

// Port 0 "MegaIDE" with one logical drive as PhysicalDrive2 and four member disks; the replies named in each test
// are literal, the others those of the described driver.
class XideLiteralRepliesTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        simAddPort(machine, 0, "MegaIDE");
        SimPhysicalDriveDescription d;
        d.port = 0;
        simAddPhysicalDrive(machine, 2, d);
        SimXideDescription x;
        for (uint8_t i = 0; i < 4; ++i) x.members[i] = memberDisk(i);
        machine.pciSlots[0x000F01] = 0x105;  // bus 0, device 15, function 1
        driver = simAddXideDriver(machine, 0, x);
    }
    void TearDown() override {
        EXPECT_EQ(driver->counters().malformed, 0u);
        releaseControllers(dataSet.controllers);
        SystemTest::TearDown();
    }
    void literal(uint32_t function, uint32_t index, const Bytes& bytes) {
        driver->change([&](SimXideDescription& x) { x.literalReplies[{function, index}] = bytes; });
    }
    void discover() {
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        ASSERT_EQ(enumerateControllers(&dataSet), 0u);
        ASSERT_EQ(discoverAtaDisks(&dataSet), 0u);
        controller = dataSet.controllers;
        ASSERT_NE(controller, nullptr);
        for (AtaDiskRecord* disk = controller->disks; disk != nullptr; disk = disk->next) disks.push_back(disk);
    }
    // A member entry of 156 bytes at `at`: model at 2, serial number at 83, member state at 128.
    void putEntry(Bytes& b, size_t at, unsigned member, uint32_t state) {
        putText(b, at + 2, 40, "LIT MODEL " + std::to_string(member));
        putText(b, at + 83, 20, "LITSN" + std::to_string(member));
        put32(b, at + 128, state);
    }

    std::shared_ptr<SimXideDriver> driver;
    DataSet dataSet{};
    ControllerRecord* controller = nullptr;
    std::vector<AtaDiskRecord*> disks;
};

// Function 17: 28 status, 72-74 PCI location, 76 PCI identifier.
TEST_F(XideLiteralRepliesTest, ControllerInformation) {
    Bytes r(136, 0);
    put32(r, 28, 1);
    r[72] = 0;
    r[73] = 15;
    r[74] = 1;
    put32(r, 76, 0x00E81D5A);
    literal(17, 0, r);
    discover();
    EXPECT_STREQ(controller->published.model, "CSB-6 Ultra ATA-100 IDE RAID Controller");
    EXPECT_EQ(controller->published.pciSlot, 0x105u) << "bus, device and function at 72, 73, 74";

    put32(r, 28, 0);  // not valid: nothing is taken
    releaseControllers(dataSet.controllers);
    dataSet = {};
    disks.clear();
    literal(17, 0, r);
    discover();
    EXPECT_STREQ(controller->published.model, "Unknown IDE Controller");
    EXPECT_EQ(controller->published.pciSlot, 0xFFFFFFFFu);
}

// Function 23: the 512 IDENTIFY bytes from 57.
TEST_F(XideLiteralRepliesTest, IdentifyData) {
    Bytes r(572, 0);
    const size_t data = 57;
    putIdentifyText(r, data + 2 * 10, 20, "LITERAL0042");
    putIdentifyText(r, data + 2 * 27, 40, "LITERAL IDENTIFY MODEL");
    put32(r, data + 2 * 60, 0x00200000);  // 2 Mi sectors: 1024 MB
    literal(23, 0, r);
    discover();
    ASSERT_EQ(disks.size(), 4u) << "every member device answers the same literal bytes";
    EXPECT_STREQ(disks[0]->published.serialNumber, "LITERAL0042");
    EXPECT_STREQ(disks[0]->published.model, "LITERAL IDENTIFY MODEL");
    EXPECT_EQ(disks[0]->published.capacityMB, 1024u);
}

// Function 21: the verdict at 29; 4 not exceeded, 5 exceeded, anything else none.
TEST_F(XideLiteralRepliesTest, SmartVerdict) {
    discover();
    ASSERT_FALSE(disks.empty());
    const struct {
        uint8_t verdict;
        DWORD result;
        DWORD exceeded;
    } cases[] = {{4, 0, 0}, {5, 0, 1}, {0xDA, 0xFFFFFFFFu, 0}, {0, 0xFFFFFFFFu, 0}};
    for (const auto& c : cases) {
        Bytes r(544, 0);
        r[28] = 0;
        r[29] = c.verdict;
        literal(21, 0, r);
        DWORD exceeded = 7;
        EXPECT_EQ(xideSmartStatus(disks[0]->handle, &exceeded), c.result) << int(c.verdict);
        EXPECT_EQ(exceeded, c.exceeded) << int(c.verdict);
    }
}

// Function 1 at index 0 and function 18: a mirror in rebuild over members 0 and 1, member 2 a spare.
TEST_F(XideLiteralRepliesTest, LogicalDriveAndSpareList) {
    Bytes drive(692, 0);
    put32(drive, 32, 1);             // exists
    put32(drive, 36, 2);             // RAID 1
    put32(drive, 40, 0x100);         // stripe, published halved
    put32(drive, 48, 2);             // members
    put32(drive, 52, 80000u << 10);  // size, published shifted by 10
    put32(drive, 56, 2);             // degraded
    put32(drive, 64, 0);             // not absent
    putEntry(drive, 68, 0, 0);
    putEntry(drive, 68 + 156, 1, 14);  // being rebuilt
    literal(1, 0, drive);
    Bytes spares(1360, 0);
    put32(spares, 40, 8);
    put32(spares, 52, 1);
    putEntry(spares, 72, 2, 0);
    literal(18, 0, spares);
    discover();
    ASSERT_EQ(disks.size(), 4u);
    refreshLogicalDrives(controller);

    ASSERT_NE(controller->logicalDrives, nullptr);
    const LogicalDriveRecord* l = controller->logicalDrives;
    EXPECT_EQ(l->next, nullptr) << "the other indexes answer absent";
    EXPECT_EQ(l->published.raidLevel, 3);
    EXPECT_EQ(l->published.stripeSize, 0x80u) << "stripe at 40";
    EXPECT_EQ(l->published.capacityMB, 80000u);
    EXPECT_EQ(l->published.status, 4) << "member state 14 at entry offset 128";
    EXPECT_EQ(l->published.condition, 3);
    EXPECT_EQ(l->published.rebuildingDisk, disks[1]->published.diskIndex);
    EXPECT_EQ(std::vector<unsigned>(l->published.memberSet + 1, l->published.memberSet + 1 + l->published.memberSet[0]),
              (std::vector<unsigned>{disks[0]->published.diskIndex, disks[1]->published.diskIndex}))
        << "entries from 68, model at 2 and serial at 83";
    EXPECT_EQ(std::vector<unsigned>(l->published.spareSet + 1, l->published.spareSet + 1 + l->published.spareSet[0]),
              std::vector<unsigned>{disks[2]->published.diskIndex})
        << "spare entries from 72";
    EXPECT_EQ(disks[2]->published.spareMark, 2);
    EXPECT_EQ(disks[0]->published.raidMembership, 2);

    // The drive that is not there although 32 is not 0: 64 holds 0xFF.
    put32(drive, 64, 0xFF);
    literal(1, 0, drive);
    refreshLogicalDrives(controller);
    EXPECT_EQ(controller->logicalDrives, nullptr) << "0xFF at 64 removes the record";
}

// The slot is preset to 0xFFFFFFFF before the lookup: a location the lookup does not know gives no slot, whatever
// the controller held before.
TEST_F(XideLiteralRepliesTest, SlotPresetBeforeTheLookup) {
    discover();
    Bytes r(136, 0);
    put32(r, 28, 1);
    r[72] = 3;  // bus 3, device 4, function 0: not in the machine's slot table
    r[73] = 4;
    put32(r, 76, 0x007E1D5A);
    literal(17, 0, r);
    controller->published.pciSlot = 0x42;
    identifyXideController(controller);
    EXPECT_EQ(controller->published.pciSlot, 0xFFFFFFFFu);
    EXPECT_STREQ(controller->published.model, "Integrated Ultra ATA-100 IDE RAID Controller");
}

// A serial member disk behind an XIDE controller: channel 4, position by its disk index, named after the
// controller's drive.
TEST_F(XideLiteralRepliesTest, SerialMemberDisk) {
    Bytes r(572, 0);
    const size_t data = 57;
    putIdentifyText(r, data + 2 * 10, 20, "SERIALMEMBER");
    putIdentifyText(r, data + 2 * 27, 40, "SATA MEMBER");
    r[data + 2 * 76] = 0x06;  // word 76: 1.5 and 3.0 Gb/s, bit 0 clear
    r[data + 2 * 76 + 1] = 0x01;
    literal(23, 0, r);
    discover();
    ASSERT_FALSE(disks.empty());
    const AtaDiskPublished& p = disks[0]->published;
    EXPECT_EQ(p.interfaceType, 3);
    EXPECT_EQ(p.channel, 4);
    EXPECT_EQ(p.devicePosition, BYTE(p.diskIndex + 4));
    EXPECT_STREQ(p.osDiskName, "Disk 2");
}

// The logical drives are refreshed before the disks are looked at: a member whose status poll fails in the very
// refresh that first makes it a member counts as degraded for its controller, not failed.
TEST_F(XideLiteralRepliesTest, LogicalDrivesBeforeTheDisks) {
    discover();
    ASSERT_EQ(disks.size(), 4u);
    ASSERT_NE(disks[0]->pollStatus, 0) << "monitored from discovery";
    Bytes drive(692, 0);
    put32(drive, 32, 1);
    put32(drive, 36, 2);
    put32(drive, 48, 4);
    put32(drive, 56, 0);
    for (unsigned m = 0; m < 4; ++m) putEntry(drive, 68 + 156 * m, m, 0);
    literal(1, 0, drive);
    Bytes verdict(544, 0);  // byte 29 answers 0 for every member: no verdict, the polls fail
    literal(21, 0, verdict);
    refresh(&dataSet, false);
    EXPECT_EQ(disks[0]->published.condition, 4);
    EXPECT_EQ(disks[0]->published.raidMembership, 2);
    EXPECT_EQ(controller->published.condition, 3);
}

}  // namespace
