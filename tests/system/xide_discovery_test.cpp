// IDE RAID controllers at discovery: the member disks behind the first physical drive, the controllerHandle that
// a later drive takes over while no disk was found, the controller's identity from its driver, and the RAID BIOS
// version from the option ROM scan.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ata/ata_disk_model.h"
#include "dataset/record_lists.h"
#include "device/device_access.h"
#include "discovery/controller_enumeration.h"
#include "discovery/disk_discovery.h"
#include "discovery/option_rom.h"
#include "discovery/xide_controller_identity.h"
#include "drive/physical_drive_model.h"
#include "system_fixture.h"
#include "xide/xide_driver.h"

namespace {

constexpr DWORD kPassThroughDirect = 0x4D014;

std::shared_ptr<SimAtaDisk> memberDisk(const std::string& model, const std::string& serial) {
    SimAtaDiskDescription d;
    d.identity.model = model;
    d.identity.serial = serial;
    d.identity.sectors28 = 78165360;
    return std::make_shared<SimAtaDisk>(d);
}

class XideDiscoveryTest : public SystemTest {
protected:
    void TearDown() override {
        releaseControllers(dataSet.controllers);
        SystemTest::TearDown();
    }
    std::shared_ptr<SimPhysicalDrive> drive(unsigned number, BYTE port) {
        SimPhysicalDriveDescription d;
        d.port = port;
        return simAddPhysicalDrive(machine, number, d);
    }
    void discover() {
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        ASSERT_EQ(enumerateControllers(&dataSet), 0u);
        EXPECT_EQ(discoverAtaDisks(&dataSet), 0u);
    }
    unsigned count(std::map<std::string, unsigned>& map, const std::string& path) {
        std::lock_guard<std::mutex> guard(machine.countsLock);
        return map[simUpperPath(path)];
    }
    unsigned requests(const std::string& path, DWORD code) {
        std::lock_guard<std::mutex> guard(machine.countsLock);
        return machine.deviceRequests[simUpperPath(path)][code];
    }
    DataSet dataSet{};
};

TEST_F(XideDiscoveryTest, MemberDisksBehindTheFirstPhysicalDrive) {
    simAddPort(machine, 0, "Atapi");
    simAddPort(machine, 1, "MegaIDE");
    auto logical1 = drive(1, 1);
    auto logical2 = drive(2, 1);
    SimXideDescription x;
    x.members[0] = memberDisk("MEMBER A", "A1");
    x.members[1] = memberDisk("MEMBER B", "B1");
    x.members[2] = memberDisk("MEMBER C", "C1");
    x.info.pciId = 0x00E81D5Au;
    x.info.pciBus = 1;
    x.info.pciDevice = 4;
    machine.pciSlots[(1u << 16) | (4u << 8)] = 3;
    auto driver = simAddXideDriver(machine, 1, x);
    discover();

    ControllerRecord* c = findControllerByPort(dataSet.controllers, 1);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->kind, kKindXideRaid);
    EXPECT_STREQ(c->published.model, "CSB-6 Ultra ATA-100 IDE RAID Controller");
    EXPECT_EQ(DWORD(c->published.pciSlot), 3u);
    ASSERT_NE(c->controllerHandle, nullptr);
    EXPECT_EQ(c->controllerHandle->driveNumber, 1);

    const struct {
        const char* model;
        BYTE channel;
        BYTE position;
    } expected[] = {{"MEMBER A", 2, 2}, {"MEMBER B", 2, 3}, {"MEMBER C", 3, 2}};
    AtaDiskRecord* d = c->disks;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.model);
        ASSERT_NE(d, nullptr);
        EXPECT_STREQ(d->published.model, e.model);
        EXPECT_EQ(d->published.channel, e.channel);
        EXPECT_EQ(d->published.devicePosition, e.position);
        EXPECT_EQ(d->published.interfaceType, 2);
        EXPECT_STREQ(d->published.osDiskName, "");
        EXPECT_EQ(d->pollStatus, 1) << "the first poll answered through function 21";
        EXPECT_EQ(d->published.status, kDiskStatusOk);
        EXPECT_EQ(d->handle->driveNumber, 1);
        d = d->next;
    }
    EXPECT_EQ(d, nullptr) << "device 3 answers no IDENTIFY";
    EXPECT_EQ(monitoredDisks(&dataSet), 3u);

    // PhysicalDrive2 is opened by the walk and closed untouched.
    EXPECT_EQ(count(machine.opens, "\\\\.\\PhysicalDrive2"), 1u);
    EXPECT_EQ(count(machine.closes, "\\\\.\\PhysicalDrive2"), 1u);
    EXPECT_EQ(requests("\\\\.\\PhysicalDrive2", kPassThroughDirect), 0u);
    // The walk's handle, the controllerHandle and one per device were opened on PhysicalDrive1.
    EXPECT_EQ(count(machine.opens, "\\\\.\\PhysicalDrive1"), 6u);
    EXPECT_EQ(logical1->openHandles(), 4u) << "controllerHandle and three disks";
    SimXideCounters counters = driver->counters();
    EXPECT_EQ(counters.functions[17], 1u);
    EXPECT_EQ(counters.functions[23], 4u);
    EXPECT_EQ(counters.functions[21], 3u);
    EXPECT_EQ(counters.malformed, 0u);
}

// While the controller has no disk, each further drive of its port replaces the controllerHandle and identifies
// the controller again.
TEST_F(XideDiscoveryTest, ALaterDriveReplacesTheHandleWhileNoDiskWasFound) {
    simAddPort(machine, 3, "LsiCsb6");
    auto logical0 = drive(0, 3);
    auto logical4 = drive(4, 3);
    logical0->change([](SimPhysicalDriveDescription& d) { d.faults[kPassThroughDirect].error = 31; });
    SimXideDescription x;
    x.members[1] = memberDisk("ONLY", "O1");
    auto driver = simAddXideDriver(machine, 3, x);
    discover();

    ControllerRecord* c = dataSet.controllers;
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->controllerHandle, nullptr);
    EXPECT_EQ(c->controllerHandle->driveNumber, 4);
    EXPECT_EQ(logical0->openHandles(), 0u) << "the first controllerHandle was closed";
    ASSERT_NE(c->disks, nullptr);
    EXPECT_STREQ(c->disks->published.model, "ONLY");
    EXPECT_EQ(c->disks->published.devicePosition, 3);
    EXPECT_EQ(c->disks->next, nullptr);
    EXPECT_EQ(driver->counters().functions[17], 1u) << "PhysicalDrive0's request failed before the driver";
    EXPECT_EQ(requests("\\\\.\\PhysicalDrive0", kPassThroughDirect), 5u) << "function 17 and four IDENTIFYs";
    EXPECT_STREQ(c->published.model, "Integrated Ultra ATA-100 IDE RAID Controller");
}

// The identity by the function 17 reply.
TEST_F(XideDiscoveryTest, IdentityByPciIdentifier) {
    const struct {
        const char* name;
        bool valid;
        uint32_t pciId;
        DWORD requestError;
        const char* model;
        DWORD pciSlot;
        DWORD result;
    } cases[] = {
        {"integrated", true, 0x007E1D5Au, 0, "Integrated Ultra ATA-100 IDE RAID Controller", 9, 0},
        {"CSB-6", true, 0x00E81D5Au, 0, "CSB-6 Ultra ATA-100 IDE RAID Controller", 9, 0},
        {"any other", true, 0x06491095u, 0, "Integrated Ultra ATA-100 Dual Channel IDE Controller", 9, 0},
        {"reply not valid", false, 0x00E81D5Au, 0, "Unknown IDE Controller", 0xFFFFFFFFu, 0},
        {"request fails", true, 0x00E81D5Au, 21, "Unknown IDE Controller", 0xFFFFFFFFu, 21},
    };
    simAddPort(machine, 0, "MegaIDE");
    auto logical = drive(0, 0);
    auto driver = simAddXideDriver(machine, 0, {});
    machine.pciSlots[(2u << 16) | (3u << 8) | 1u] = 9;
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        driver->change([&](SimXideDescription& d) {
            d.info = {c.valid, 2, 3, 1, c.pciId};
            d.faults.clear();
            if (c.requestError) d.faults[17].error = c.requestError;
        });
        ControllerRecord* controller = nullptr;
        ASSERT_EQ(createController(&controller), 0u);
        ASSERT_EQ(openPhysicalDrive(0, &controller->controllerHandle), 0u);
        EXPECT_EQ(identifyXideController(controller), c.result);
        EXPECT_STREQ(controller->published.model, c.model);
        EXPECT_EQ(DWORD(controller->published.pciSlot), c.pciSlot);
        EXPECT_STREQ(controller->published.firmwareVersion, "") << "no ROM in this machine";
        releaseControllers(controller);
    }
    // Without a controllerHandle nothing is asked.
    ControllerRecord* bare = nullptr;
    ASSERT_EQ(createController(&bare), 0u);
    EXPECT_EQ(identifyXideController(bare), 0xFFFFFFFFu);
    releaseControllers(bare);
}

// A ROM image in the legacy area, as a BIOS lays it: header, length byte, signature at 6, a marker and a version.
struct Rom {
    uint32_t address;
    uint8_t length;
    std::string signature;
    std::string marker;
    std::string version;  // followed by whatever the text holds, then a NUL
};

void layRoms(SimMachine& machine, const std::vector<Rom>& roms) {
    std::vector<uint8_t> area(0x40000, 0);
    for (const Rom& r : roms) {
        uint8_t* at = area.data() + (r.address - 0xC0000);
        at[0] = 0x55;
        at[1] = 0xAA;
        at[2] = r.length;
        std::memcpy(at + 6, r.signature.data(), r.signature.size());
        std::memcpy(at + 0x180, r.marker.data(), r.marker.size());
        std::memcpy(at + 0x180 + r.marker.size(), r.version.data(), r.version.size());
    }
    machine.physicalMemory[0xC0000] = std::move(area);
}

const char kMegaMarker[] = "IDE RAID BIOS Version ";
const char kAmiMarker[] = "Integrated Ultra ATA-100 Dual Channel IDE Controller\n\r(C)AMI, USA Version ";

TEST_F(XideDiscoveryTest, OptionRomScan) {
    const struct {
        const char* name;
        uint32_t pciId;
        std::vector<Rom> roms;
        bool everyReadFails;
        const char* version;
        bool found;
    } cases[] = {
        {"MegaRAID ROM", 0x007E1D5Au, {{0xC8000, 64, "MegaRAID", kMegaMarker, "2.31"}}, false, "2.31", true},
        {"signature in lower case",
         0x00E81D5Au,
         {{0xC8000, 64, "megaraid", "ide raid bios version ", "2.31"}},
         false,
         "2.31",
         true},
        {"length byte 0", 0x007E1D5Au, {{0xC8000, 0, "MegaRAID", kMegaMarker, "2.31"}}, false, "", false},
        {"two matching ROMs",
         0x007E1D5Au,
         {{0xD0000, 64, "MegaRAID", kMegaMarker, "9.99"}, {0xC9800, 64, "MegaRAID", kMegaMarker, "1.10"}},
         false,
         "1.10",
         true},
        {"cut after 13 bytes with a carriage return",
         0x007E1D5Au,
         {{0xC8000, 64, "MegaRAID", kMegaMarker, "1.23\rCopyright 2003"}},
         false,
         "1.23\rCopyrigh",
         true},
        {"AMI marker with line feed then carriage return",
         0x12345678u,
         {{0xE0000, 64, "HyperDisk", kAmiMarker, "1.00.08"}},
         false,
         "1.00.08",
         true},
        {"AMI marker with carriage return then line feed",
         0x12345678u,
         {{0xE0000, 64, "HyperDisk", "Integrated Ultra ATA-100 Dual Channel IDE Controller\r\n(C)AMI, USA Version ",
           "1.00.08"}},
         false,
         "",
         false},
        {"another controller's ROM", 0x12345678u, {{0xC8000, 64, "MegaRAID", kMegaMarker, "2.31"}}, false, "", false},
        {"ROM not on a 2 KiB boundary",
         0x007E1D5Au,
         {{0xC8400, 64, "MegaRAID", kMegaMarker, "2.31"}},
         false,
         "",
         false},
        {"every read failing", 0x007E1D5Au, {{0xC8000, 64, "MegaRAID", kMegaMarker, "2.31"}}, true, "", false},
    };
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        layRoms(machine, c.roms);
        machine.physicalMemoryReadErrors.clear();
        if (c.everyReadFails)
            for (uint32_t a = 0xC0000; a < 0xF0000; a += 0x800) machine.physicalMemoryReadErrors[a] = 998;
        {
            std::lock_guard<std::mutex> guard(machine.countsLock);
            machine.physicalMemoryReads.clear();
        }
        char field[17];
        std::memset(field, 'x', sizeof field - 1);
        field[16] = 0;
        DWORD result = scanOptionRom(sizeof field, field, c.pciId);
        EXPECT_EQ(result == 0, c.found) << result;
        if (c.everyReadFails) {
            EXPECT_EQ(result, 998u);
        }
        EXPECT_STREQ(field, c.found ? c.version : (c.everyReadFails ? "xxxxxxxxxxxxxxxx" : ""));
        std::lock_guard<std::mutex> guard(machine.countsLock);
        unsigned reads = 0;
        for (const auto& [address, n] : machine.physicalMemoryReads) {
            EXPECT_EQ(n, 1u);
            EXPECT_EQ(address % 0x800, 0u);
            reads += n;
        }
        EXPECT_LE(reads, 96u);
        if (!c.found) {
            EXPECT_EQ(reads, 96u);
        }
    }
}

// A version that fills the window's last bytes stops at the window's end; findAfter never compares past it.
TEST_F(XideDiscoveryTest, RomTextsNeverReadPastTheWindow) {
    std::vector<BYTE> window(64, 0);
    window[0] = 0x55;
    window[1] = 0xAA;
    window[2] = 1;  // 512 bytes: more than the window holds
    std::memcpy(&window[6], "MegaRAID", 8);
    const char marker[] = "IDE RAID BIOS Version ";
    std::memcpy(&window[64 - 22 - 3], marker, 22);
    std::memcpy(&window[64 - 3], "7.1", 3);
    char field[17];
    EXPECT_EQ(checkRomWindow(window.data(), DWORD(window.size()), field, sizeof field, 0x007E1D5Au), 0u);
    EXPECT_STREQ(field, "7.1");
    // The marker cut by the window's end is no match.
    std::vector<BYTE> cut(window.begin(), window.end() - 4);
    EXPECT_EQ(checkRomWindow(cut.data(), DWORD(cut.size()), field, sizeof field, 0x007E1D5Au), 0xFFFFFFFFu);
    EXPECT_STREQ(field, "");
    EXPECT_EQ(findAfter(window.data(), 0, DWORD(window.size()), "ide"), -1);
    EXPECT_EQ(findAfter(window.data(), 64, DWORD(window.size()), "ide raid"), 64 - 25 + 8);
}

// The version copy keeps the field's terminating NUL however short the field, and windows too short for the ROM
// header or for the signature are refused without a read past them (each window is sized exactly).
TEST_F(XideDiscoveryTest, RomVersionKeepsItsNulAndShortWindowsAreRefused) {
    std::vector<BYTE> window(64, 0);
    window[0] = 0x55;
    window[1] = 0xAA;
    window[2] = 1;
    std::memcpy(&window[6], "MegaRAID", 8);
    std::memcpy(&window[20], "IDE RAID BIOS Version 12345678", 30);
    char field[8];
    std::memset(field, 'X', sizeof field);
    EXPECT_EQ(checkRomWindow(window.data(), DWORD(window.size()), field, 5, 0x007E1D5Au), 0u);
    EXPECT_EQ(std::string(field, 4), "1234");
    EXPECT_EQ(field[4], 0) << "the last byte of the field stays its terminator";
    EXPECT_EQ(field[5], 'X') << "nothing past the field";

    const struct {
        size_t size;
        const char* why;
    } shortWindows[] = {{1, "not even the header"},
                        {5, "the header without the signature's place"},
                        {10, "the signature cut by the window's end"},
                        {13, "one byte short of the signature"}};
    for (const auto& c : shortWindows) {
        std::vector<BYTE> cut(window.begin(), window.begin() + c.size);
        char out[17];
        std::memset(out, 'X', sizeof out);
        EXPECT_EQ(checkRomWindow(cut.data(), DWORD(cut.size()), out, sizeof out, 0x007E1D5Au), 0xFFFFFFFFu) << c.why;
        EXPECT_STREQ(out, "") << c.why;
    }
}

}  // namespace
