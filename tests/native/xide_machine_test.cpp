// The XIDE driver's machine-file section, the option ROMs and read failures of "physicalMemory", and the script
// changes of IDE RAID drivers: what a file gives, what it refuses with its place, what each change does.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "ata/ata_commands.h"
#include "device/device_codes.h"
#include "platform/byte_order.h"
#include "drive/physical_drive_model.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "scsi/scsi_port_model.h"
#include "xide/xide_driver.h"
#include "xide/xide_machine_file.h"
#include "xide/xide_reply_offsets.h"

namespace {

const char kMachine[] = R"({
  "scsiPorts": [{"port": 1, "driver": "MegaIDE"}],
  "ataDisks": {"a": {"model": "DISK A", "serial": "   SA"}, "b": {"model": "DISK B", "serial": "SB"}},
  "physicalDrives": [{"number": 0, "port": 1}, {"number": 3, "port": 1, "target": 1}],
  "xideControllers": [{"port": 1,
    "controller": {"pciBus": 3, "pciDevice": 7, "pciFunction": 1, "pciId": "0x00E81D5A"},
    "members": [{"device": 0, "disk": "a"}, {"device": 3, "disk": "b"}],
    "logicalDrives": [{"index": 2, "level": "raid10", "stripe": 64, "size": 1000, "state": "degraded",
                       "members": [{"device": 0, "state": "rebuilding"}, {"device": 3, "serial": "OTHER"}]}],
    "spares": [{"device": 3}],
    "faults": [{"function": 21, "error": 1117}]}]
})";

// The machine's record fault of a controller's function, as the file and the change spell it; null when none.
const SimFault* xideFaultOf(SimMachine& machine, int port, uint32_t function) {
    for (const SimFault& f : machine.faultRecord.faults)
        if (f.name == simXideFaultName(port, function) && f.port == port && f.function == int64_t(function) &&
            f.code == kIoctlScsiPassThroughDirect)
            return &f;
    return nullptr;
}

TEST(XideMachineFile, ReadsTheDriverAndPutsItBehindItsDrivesAndPort) {
    std::string error;
    auto machine = simLoadMachineText(kMachine, "", error);
    ASSERT_TRUE(machine) << error;
    auto driver = simFindXideDriver(*machine, 1);
    ASSERT_TRUE(driver);
    SimXideDescription d = driver->description();
    EXPECT_EQ(d.info.pciId, 0x00E81D5Au);
    EXPECT_EQ(d.info.pciDevice, 7);
    EXPECT_TRUE(d.members[0] && d.members[3] && !d.members[1]);
    ASSERT_EQ(d.logicalDrives.count(2), 1u);
    const SimXideLogicalDrive& l = d.logicalDrives.at(2);
    EXPECT_EQ(l.level, 3u);
    EXPECT_EQ(l.state, 2u);
    ASSERT_EQ(l.members.size(), 2u);
    EXPECT_EQ(l.members[0].state, kSimXideMemberRebuilding);
    // Entries spell the disk's IDENTIFY texts without its blanks, unless they give their own.
    EXPECT_EQ(simXideEntryModel(l.members[0], d), "DISK A");
    EXPECT_EQ(simXideEntrySerial(l.members[0], d), "SA");
    EXPECT_EQ(simXideEntrySerial(l.members[1], d), "OTHER");
    const SimFault* verdict = xideFaultOf(*machine, 1, 21);
    ASSERT_NE(verdict, nullptr);
    EXPECT_EQ(verdict->windowsError, 1117u);
    for (const char* path : {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive3"}) {
        auto drive = std::dynamic_pointer_cast<SimPhysicalDrive>(simFindDevice(*machine, path));
        ASSERT_TRUE(drive) << path;
        EXPECT_EQ(drive->description().xide, driver) << path;
    }
    auto port = std::dynamic_pointer_cast<SimScsiPort>(simFindDevice(*machine, "\\\\.\\Scsi1:"));
    ASSERT_TRUE(port);
    EXPECT_EQ(port->description().xide, driver);
}

TEST(XideMachineFile, RefusesMistakesWithTheirPlace) {
    const struct {
        const char* text;
        const char* message;
    } rows[] = {
        {R"({"xideControllers": [{"port": 1}]})", "xideControllers[0].port: port 1 has no scsiPorts entry"},
        {R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1}, {"port": 1}]})",
         "xideControllers[1].port: port 1 has two XIDE drivers"},
        {R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1, "members": [{"device": 4, "disk": "x"}]}]})",
         "xideControllers[0].members[0].device: expected a number from 0 to 3"},
        {R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1, "members": [{"device": 0, "disk": "x"}]}]})",
         "xideControllers[0].members[0].disk: no disk \"x\""},
        {R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1,
             "logicalDrives": [{"index": 8}]}]})",
         "xideControllers[0].logicalDrives[0].index: expected a number from 0 to 7"},
        {R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1,
             "logicalDrives": [{"index": 0, "level": "raid5"}]}]})",
         "xideControllers[0].logicalDrives[0].level: expected one of raid0, raid1, raid10 or a number"},
        {R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1,
             "logicalDrives": [{"index": 0, "members": [{"device": 2}]}]}]})",
         "xideControllers[0].logicalDrives[0].members[0].device: device 2 has no member disk"},
        {R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1,
             "logicalDrives": [{"index": 0}, {"index": 0}]}]})",
         "xideControllers[0].logicalDrives[1].index: logical drive 0 is given twice"},
        {R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1, "controller": {"pciId": "7E1D5A"}}]})",
         "xideControllers[0].controller.pciId: expected a number from 0 to 4294967295"},
        {R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1, "faults": [{"function": 1}, {"function": 1}]}]})",
         "xideControllers[0].faults[1].function: function 1 is given twice"},
        {R"({"physicalMemory": [{"address": 786432, "rom": {"signature": "MegaRAID"}, "hex": "00"}]})",
         "physicalMemory[0]: give one of"},
        {R"({"physicalMemory": [{"address": 1040384, "rom": {"length": 64}}]})",
         "physicalMemory[0]: an option ROM lies from 0xC0000"},
        {R"({"physicalMemory": [{"address": 786432, "rom": {"markerOffset": 8, "signature": "MegaRAID"}}]})",
         "physicalMemory[0].rom.markerOffset: the marker would overwrite the signature"},
        {R"({"physicalMemory": [{"address": 786432, "rom": {}}, {"address": 790528, "hex": "01"}]})",
         "physicalMemory[1]: the window overlaps another"},
        {R"({"physicalMemory": [{"address": 786432, "rom": {}}, {"address": 1048574, "hex": "01 02 03"}]})",
         "physicalMemory[1]: the window overlaps the option ROM area"},
        {R"({"physicalMemory": [{"address": 786432, "readError": 0}]})",
         "physicalMemory[0].readError: a failing read needs a non-zero error"},
    };
    for (const auto& row : rows) {
        std::string error;
        auto machine = simLoadMachineText(row.text, "", error);
        EXPECT_FALSE(machine) << row.text;
        EXPECT_EQ(error.rfind(row.message, 0), 0u) << row.text << "\n  gave: " << error;
    }
}

// ROMs by their fields go into one zero-filled window over the ROM area, with raw bytes inside it; every 64 KiB
// read of the scan is answered there, and a read failure answers its error.
TEST(XideMachineFile, OptionRomsFillTheWholeRomArea) {
    std::string error;
    auto machine = simLoadMachineText(R"({"physicalMemory": [
        {"address": 819200, "rom": {"signature": "MegaRAID", "marker": "IDE RAID BIOS Version ", "version": "G119",
                                    "after": "0D 41", "length": 2}},
        {"address": 917504, "hex": "55 AA"},
        {"address": 4096, "hex": "01"},
        {"address": 851968, "readError": 998}]})",
                                      "", error);
    ASSERT_TRUE(machine) << error;
    ASSERT_EQ(machine->physicalMemory.count(0xC0000), 1u);
    const std::vector<uint8_t>& area = machine->physicalMemory.at(0xC0000);
    ASSERT_EQ(area.size(), 0x40000u);
    const uint8_t* rom = area.data() + (819200 - 0xC0000);
    EXPECT_EQ(rom[0], 0x55);
    EXPECT_EQ(rom[1], 0xAA);
    EXPECT_EQ(rom[2], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rom + 6), 8), "MegaRAID");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rom + 256), 28), "IDE RAID BIOS Version G119\rA");
    EXPECT_EQ(area[917504 - 0xC0000], 0x55);
    EXPECT_EQ(machine->physicalMemory.at(4096), (std::vector<uint8_t>{1}));

    ASSERT_EQ(simInstallMachine(machine.get()), 0u);
    std::vector<uint8_t> window(0x10000);
    for (uint32_t address = 0xC0000; address < 0xF0000; address += 0x800) {
        DWORD expected = address == 851968 ? 998u : 0u;
        EXPECT_EQ(SimReadPhysMem(address, 0x10000, window.data()), expected) << std::hex << address;
    }
    simUninstallMachine();
}

TEST(XideMachineChanges, EachChangeOnTheRunningDriver) {
    std::string error;
    auto machine = simLoadMachineText(kMachine, "", error);
    ASSERT_TRUE(machine) << error;
    auto driver = simFindXideDriver(*machine, 1);
    auto apply = [&](const char* name, const char* arguments) {
        const SimMachineChange* c = simFindMachineChange(name);
        EXPECT_NE(c, nullptr) << name;
        if (c == nullptr) return std::string("no change");
        std::string message;
        nlohmann::json args = nlohmann::json::parse(arguments);
        if (!c->check(args, *machine, "script[0]", message)) return message;
        if (!c->apply(args, *machine, message)) return message;
        return std::string();
    };
    EXPECT_EQ(apply("xideRebuildEnd", R"({"port": 1, "drive": 2})"), "");
    EXPECT_EQ(driver->description().logicalDrives.at(2).state, 0u);
    EXPECT_EQ(driver->description().logicalDrives.at(2).members[0].state, kSimXideMemberOk);
    EXPECT_EQ(apply("xideMemberFails", R"({"port": 1, "drive": 2, "device": 3})"), "");
    EXPECT_EQ(driver->description().logicalDrives.at(2).state, 2u);
    EXPECT_EQ(driver->description().logicalDrives.at(2).members[1].state, kSimXideMemberFailed);
    EXPECT_EQ(apply("xideRebuildStart", R"({"port": 1, "drive": 2, "device": 3})"), "");
    EXPECT_EQ(driver->description().logicalDrives.at(2).members[1].state, kSimXideMemberRebuilding);
    EXPECT_EQ(apply("xideSpareRemoved", R"({"port": 1, "device": 3})"), "");
    EXPECT_TRUE(driver->description().spares.empty());
    EXPECT_EQ(apply("xideSpareAdded", R"({"port": 1, "device": 0})"), "");
    EXPECT_EQ(driver->description().spares.size(), 1u);
    EXPECT_EQ(apply("xideDriveDeleted", R"({"port": 1, "drive": 2})"), "");
    EXPECT_TRUE(driver->description().logicalDrives.empty());
    EXPECT_EQ(apply("xideDriveCreated", R"({"port": 1, "drive": 7, "level": "raid1", "members": [{"device": 3}]})"),
              "");
    EXPECT_EQ(driver->description().logicalDrives.at(7).level, 2u);
    EXPECT_EQ(apply("xideFailure", R"({"port": 1, "function": 1, "error": 31, "delayMs": 5})"), "");
    ASSERT_NE(xideFaultOf(*machine, 1, 1), nullptr);
    EXPECT_EQ(xideFaultOf(*machine, 1, 1)->windowsError, 31u);
    EXPECT_EQ(xideFaultOf(*machine, 1, 1)->delayMs, 5u);
    EXPECT_EQ(apply("xideFailure", R"({"port": 1, "function": 21, "clear": true})"), "");
    EXPECT_EQ(xideFaultOf(*machine, 1, 21), nullptr) << "the file's fault is gone";
    EXPECT_EQ(apply("xideFailure", R"({"port": 1, "function": 21})"),
              "script[0]: needs a non-zero \"error\" or \"delayMs\", or \"clear\"");

    // Refused: at check time for what the step says, when made for what the driver does not have.
    EXPECT_EQ(apply("xideMemberFails", R"({"port": 2, "drive": 0, "device": 0})"),
              "script[0].port: the machine has no XIDE driver on port 2");
    EXPECT_EQ(apply("xideMemberFails", R"({"port": 1, "drive": 0, "device": 0, "x": 1})"),
              "script[0].x: unknown field");
    EXPECT_EQ(apply("xideMemberFails", R"({"port": 1, "drive": 1, "device": 0})"), "change.drive: no logical drive 1");
    EXPECT_EQ(apply("xideRebuildStart", R"({"port": 1, "drive": 7, "device": 0})"),
              "change.device: device 0 is no member of logical drive 7");
    EXPECT_EQ(apply("xideDriveCreated", R"({"port": 1, "drive": 7})"), "change.drive: logical drive 7 exists already");
    EXPECT_EQ(apply("xideSpareAdded", R"({"port": 1, "device": 2})").rfind("change.device: device 2 has no disk", 0),
              0u);
    EXPECT_EQ(apply("xideSpareRemoved", R"({"port": 1, "device": 3})"), "change.device: device 3 is no spare");
    EXPECT_EQ(apply("xideDriveDeleted", R"({"port": 1, "drive": 5})"), "change.drive: no logical drive 5");
}

// A vendor XIDE request of `function` asking member `device`, sent on `path`; `size` other than 0 gives a wrong
// DataTransferLength (a malformed request). Returns 0 or the Windows error.
DWORD sendXide(const char* path, uint32_t function, uint8_t device, uint32_t size = 0) {
    std::vector<uint8_t> buffer(simXideFunctionBytes(function));
    std::memcpy(buffer.data() + kSimXideSignatureAt, kSimXideSignature, kSimXideSignatureBytes);
    writeLe32(buffer.data(), kSimXideFunctionAt, function);
    buffer[kSimXideIdentifyDeviceAt] = device;
    if (function == kSimXideIdentify) {
        writeLe32(buffer.data(), kSimXideIdentifyLengthAt, kSimXideIdentifyDataBytes);
        buffer[kSimXideIdentifyHeadAt] = (device & 1) ? kSimDeviceHeadDevice1 : kSimDeviceHeadDevice0;
        buffer[kSimXideIdentifyCommandAt] = kSimAtaCmdIdentifyDevice;
    } else if (function == kSimXideSmart) {
        buffer[kSimXideSmartVerdictAt] = kSimSmartReturnStatus;
    }
    SimXidePassThrough sptd{};
    sptd.length = kSimXidePassThroughLength;
    sptd.dataIn = kSimXideDataIn;
    sptd.dataTransferLength = size != 0 ? size : uint32_t(buffer.size());
    sptd.dataBuffer = buffer.data();
    sptd.cdb[0] = kSimXideCdbOperation;
    HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD returned = 0;
    DWORD error = DeviceIoControl(handle, kIoctlScsiPassThroughDirect, &sptd, sizeof sptd, &sptd, sizeof sptd,
                                  &returned, nullptr)
                      ? 0
                      : GetLastError();
    CloseHandle(handle);
    return error;
}

// The file's controller faults and the change's act through the machine's record, on every device the controller
// is reached through, and are counted; a record fault narrows to one member and the command inside the function.
TEST(XideMachineFaults, ActThroughTheRecordOnEveryPathOfThePortAndAreCounted) {
    std::string error;
    auto machine = simLoadMachineText(kMachine, "", error);
    ASSERT_TRUE(machine) << error;
    SimFault member;
    ASSERT_TRUE(simLoadFault(nlohmann::json::parse(R"({"name": "member 3", "request": "0x4D014", "port": 1,
        "function": 23, "member": 3, "command": "IDENTIFY", "times": "once", "windowsError": 31})"),
                             "fault", "", &member, error))
        << error;
    simArmFault(*machine, member);
    auto driver = simFindXideDriver(*machine, 1);
    ASSERT_EQ(simInstallMachine(machine.get()), 0u);
    const std::string verdict = simXideFaultName(1, kSimXideSmart);
    EXPECT_EQ(sendXide("\\\\.\\PhysicalDrive0", kSimXideSmart, 0), 1117u);
    EXPECT_EQ(sendXide("\\\\.\\PhysicalDrive3", kSimXideSmart, 3), 1117u);
    EXPECT_EQ(sendXide("\\\\.\\Scsi1:", kSimXideSmart, 0), 1117u);
    EXPECT_EQ(simFaultFired(*machine, verdict), 3u);
    // A malformed request is the driver's to refuse and count, not the fault's.
    EXPECT_EQ(sendXide("\\\\.\\PhysicalDrive0", kSimXideSmart, 0, kSimXideSmartBytes - 4), 1u);
    EXPECT_EQ(driver->counters().malformed, 1u);
    EXPECT_EQ(simFaultFired(*machine, verdict), 3u);

    EXPECT_EQ(sendXide("\\\\.\\PhysicalDrive0", kSimXideIdentify, 0), 0u);
    EXPECT_EQ(sendXide("\\\\.\\PhysicalDrive0", kSimXideIdentify, 3), 31u);
    EXPECT_EQ(sendXide("\\\\.\\PhysicalDrive0", kSimXideIdentify, 3), 0u) << "once";
    EXPECT_EQ(simFaultFired(*machine, "member 3"), 1u);

    // The change clears the file's fault and arms its own, counted from nothing.
    const SimMachineChange* failure = simFindMachineChange("xideFailure");
    ASSERT_NE(failure, nullptr);
    ASSERT_TRUE(failure->apply(nlohmann::json::parse(R"({"port": 1, "function": 21, "clear": true})"), *machine,
                               error))
        << error;
    EXPECT_EQ(sendXide("\\\\.\\PhysicalDrive0", kSimXideSmart, 0), 0u);
    ASSERT_TRUE(failure->apply(nlohmann::json::parse(R"({"port": 1, "function": 18, "error": 21})"), *machine,
                               error))
        << error;
    EXPECT_EQ(sendXide("\\\\.\\Scsi1:", kSimXideSpares, 0), 21u);
    EXPECT_EQ(simFaultFired(*machine, simXideFaultName(1, kSimXideSpares)), 1u);
    simUninstallMachine();
}

}  // namespace
