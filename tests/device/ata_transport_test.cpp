// IDENTIFY DEVICE and SMART RETURN STATUS by kind, the bytes of their requests on each transport, the SMART
// verdicts and the reply quirks. Offsets are written out from the published request layouts here, not taken from
// the system's constants, so that a wrong constant cannot hide behind itself.
#include <array>
#include <cstring>
#include <vector>

#include "device/ata_transport.h"
#include "device/device_access.h"
#include "device/device_codes.h"
#include "device/identify_layout.h"
#include "device_fixture.h"
#include "xide/xide_driver.h"

namespace {

std::shared_ptr<SimAtaDisk> diskNamed(const std::string& model, SimSmartVerdict verdict = SimSmartVerdict::good) {
    SimAtaDiskDescription d;
    d.identity.model = model;
    d.smart.verdict = verdict;
    return std::make_shared<SimAtaDisk>(d);
}

std::string modelOf(const BYTE* identifyData) {
    std::string model;
    for (unsigned i = 0; i < 40; ++i) model += char(identifyData[54 + (i ^ 1)]);
    return model.substr(0, model.find_last_not_of(' ') + 1);
}

class AtaTransportTest : public DeviceTest {
protected:
    DeviceHandle* openDrive(unsigned number) {
        DeviceHandle* handle = nullptr;
        EXPECT_EQ(openPhysicalDrive(BYTE(number), &handle), 0u);
        return handle;
    }
    // A CSMI controller on port 1 whose last phy, `phy`, has an end device answered by `ata`; the machine is
    // installed and *handle opened on that phy.
    std::shared_ptr<SimCsmiController> installCsmiPhy(unsigned phy, SimStpResponder ata, DeviceHandle** handle) {
        machine.version = 6;
        simAddPort(machine, 1, "iaStor");
        SimCsmiDescription description = csmiRaidController();
        description.phys.resize(phy + 1);
        description.phys[phy].deviceType = 0x10;
        description.phys[phy].ata = std::move(ata);
        auto csmi = std::make_shared<SimCsmiController>(description);
        simAddDevice(machine, "\\\\.\\Scsi1:", csmi);
        install();
        EXPECT_EQ(openCsmi(1, BYTE(phy), handle), 0u);
        return csmi;
    }
};

// The SENDCMDINPARAMS of both SMART requests, for a disk at target 0 and target 1 of a standard channel.
TEST_F(AtaTransportTest, SmartRequestBytesByTarget) {
    machine.version = 5;
    simAddPort(machine, 0, "Atapi");
    struct Case {
        uint8_t target;
        uint8_t driveHead;
    } cases[] = {{0, 0xA0}, {1, 0xB0}, {2, 0xA0}, {3, 0xB0}};
    std::vector<std::shared_ptr<SimPhysicalDrive>> drives;
    for (const Case& c : cases) drives.push_back(addDrive(c.target, 0, c.target, diskNamed("DISK")));
    install();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("target " + std::to_string(cases[i].target));
        DeviceHandle* handle = openDrive(unsigned(i));
        ASSERT_NE(handle, nullptr);
        BYTE data[512] = {};
        DWORD exceeded = 7;
        ASSERT_EQ(identify(handle, data), 0u);
        ASSERT_EQ(smartStatus(handle, &exceeded), 0u);
        EXPECT_EQ(exceeded, 0u);

        std::vector<uint8_t> expectedIdentify(33, 0);
        expectedIdentify[0] = 0x00;  // cBufferSize 512
        expectedIdentify[1] = 0x02;
        expectedIdentify[9] = cases[i].driveHead;
        expectedIdentify[10] = 0xEC;
        expectedIdentify[12] = cases[i].target;
        EXPECT_EQ(drives[i]->lastInput(kIoctlSmartRcvDriveData), expectedIdentify);

        std::vector<uint8_t> expectedStatus(33, 0);
        expectedStatus[0] = 8;  // cBufferSize 8
        expectedStatus[4] = 0xDA;
        expectedStatus[7] = 0x4F;
        expectedStatus[8] = 0xC2;
        expectedStatus[9] = cases[i].driveHead;
        expectedStatus[10] = 0xB0;
        expectedStatus[12] = cases[i].target;
        EXPECT_EQ(drives[i]->lastInput(kIoctlSmartSendDriveCommand), expectedStatus);
        EXPECT_EQ(closeDeviceHandle(handle), 0u);
    }
}

// What the CSMI path sends through STP pass-through, captured on the phy.
struct StpCapture {
    std::vector<SimStpCommand> commands;
    std::vector<uint32_t> dataLengths;
    std::shared_ptr<SimAtaDisk> disk;
    SimStpResponder responder() {
        SimStpResponder inner = simAtaDiskStpResponder(disk);
        return [this, inner](const SimStpCommand& command, uint8_t* data, uint32_t length) {
            commands.push_back(command);
            dataLengths.push_back(length);
            return inner(command, data, length);
        };
    }
};

TEST_F(AtaTransportTest, StpPassThroughBytesForPhysTwoAndThree) {
    machine.version = 6;
    simAddPort(machine, 2, "iaStor");
    SimCsmiDescription description = csmiRaidController();
    description.phys.resize(4);
    StpCapture captures[4];
    for (int phy = 2; phy < 4; ++phy) {
        captures[phy].disk = diskNamed("PHY " + std::to_string(phy));
        description.phys[phy].deviceType = 0x10;
        description.phys[phy].ata = captures[phy].responder();
    }
    auto csmi = std::make_shared<SimCsmiController>(description);
    simAddDevice(machine, "\\\\.\\Scsi2:", csmi);
    install();
    for (int phy = 2; phy < 4; ++phy) {
        SCOPED_TRACE("phy " + std::to_string(phy));
        DeviceHandle* handle = nullptr;
        ASSERT_EQ(openCsmi(2, BYTE(phy), &handle), 0u);
        BYTE data[512] = {};
        ASSERT_EQ(identify(handle, data), 0u);
        EXPECT_EQ(modelOf(data), "PHY " + std::to_string(phy));
        EXPECT_EQ(csmi->counters().lastSize, 680u);
        DWORD exceeded = 7;
        ASSERT_EQ(smartStatus(handle, &exceeded), 0u);
        EXPECT_EQ(exceeded, 0u);
        EXPECT_EQ(csmi->counters().lastSize, 168u);

        const StpCapture& c = captures[phy];
        ASSERT_EQ(c.commands.size(), 2u);
        std::array<uint8_t, 20> identifyFis{0x27, 0x80, 0xEC};
        std::array<uint8_t, 20> statusFis{0x27, 0x80, 0xB0, 0xDA, 0, 0x4F, 0xC2, uint8_t(phy & 1 ? 0x10 : 0)};
        EXPECT_EQ(c.commands[0].commandFis, identifyFis);
        EXPECT_EQ(c.commands[1].commandFis, statusFis);
        for (const SimStpCommand& command : c.commands) {
            EXPECT_EQ(command.phyIdentifier, phy);
            EXPECT_EQ(command.portIdentifier, 0xFF);
            EXPECT_EQ(command.connectionRate, 0);
            EXPECT_EQ(command.flags, 0x11u);
            EXPECT_EQ(command.destinationSasAddress, (std::array<uint8_t, 8>{}));
        }
        EXPECT_EQ(c.dataLengths[0], 512u);
        EXPECT_EQ(c.dataLengths[1], 0u);
        EXPECT_EQ(closeDeviceHandle(handle), 0u);
    }
    EXPECT_EQ(csmi->counters().malformed, 0u);
    EXPECT_EQ(simOpenHandles(), 0u);
}

// identify and smartStatus by kind: the SMART requests for kinds 1, 2 and 6, CSMI for 5, nothing yet for 3.
TEST_F(AtaTransportTest, DispatchByKind) {
    machine.version = 6;
    addPort(0, "Atapi", 3);    // kind 6: the bus type decides
    addPort(1, "Atapi", 1);    // kind 1
    addPort(2, "rkv64xx", 1);  // kind 2
    addPort(3, "MegaIDE", 8);  // kind 3
    simAddPort(machine, 4, "iaStor");
    SimCsmiDescription description = csmiRaidController();
    description.phys.resize(1);
    description.phys[0].deviceType = 0x10;
    auto csmiDisk = diskNamed("CSMI DISK", SimSmartVerdict::exceeded);
    description.phys[0].ata = simAtaDiskStpResponder(csmiDisk);
    auto csmi = std::make_shared<SimCsmiController>(description);
    simAddDevice(machine, "\\\\.\\Scsi4:", csmi);
    std::shared_ptr<SimAtaDisk> disks[4];
    for (int port = 0; port < 4; ++port) {
        disks[port] = diskNamed("DISK ON PORT " + std::to_string(port),
                                port == 2 ? SimSmartVerdict::exceeded : SimSmartVerdict::good);
        addDrive(unsigned(port), uint8_t(port), 0, port == 3 ? nullptr : disks[port]);
    }
    // Behind the RAID driver the drive's target 0 is member device 0.
    SimXideDescription xide;
    xide.members[0] = disks[3];
    simAddXideDriver(machine, 3, xide);
    install();

    const struct {
        unsigned drive;
        DWORD kind;
        DWORD identifyResult;
        DWORD exceeded;
    } cases[] = {
        {0, kKindStoragePort, 0, 0}, {1, kKindStandardIde, 0, 0}, {2, kKindAta100, 0, 1}, {3, kKindXideRaid, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("drive " + std::to_string(c.drive));
        DeviceHandle* handle = openDrive(c.drive);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(handle->kind, c.kind);
        BYTE data[512] = {};
        DWORD exceeded = 0;
        EXPECT_EQ(identify(handle, data), c.identifyResult);
        EXPECT_EQ(smartStatus(handle, &exceeded), c.identifyResult);
        if (c.identifyResult == 0) {
            EXPECT_EQ(modelOf(data), "DISK ON PORT " + std::to_string(c.drive));
            EXPECT_EQ(exceeded, c.exceeded);
        }
        std::string path = "\\\\.\\PhysicalDrive" + std::to_string(c.drive);
        unsigned expected = c.kind == kKindXideRaid ? 0 : 1;
        EXPECT_EQ(requests(path, kIoctlSmartRcvDriveData), expected);
        EXPECT_EQ(requests(path, kIoctlSmartSendDriveCommand), expected);
        EXPECT_EQ(requests(path, kIoctlScsiPassThroughDirect), 2 - 2 * expected);
        EXPECT_EQ(closeDeviceHandle(handle), 0u);
    }
    DeviceHandle* handle = nullptr;
    ASSERT_EQ(openCsmi(4, 0, &handle), 0u);
    BYTE data[512] = {};
    DWORD exceeded = 0;
    EXPECT_EQ(identify(handle, data), 0u);
    EXPECT_EQ(modelOf(data), "CSMI DISK");
    EXPECT_EQ(smartStatus(handle, &exceeded), 0u);
    EXPECT_EQ(exceeded, 1u);
    EXPECT_EQ(csmiDisk->commandCounts()[0xEC], 1u);
    EXPECT_EQ(closeDeviceHandle(handle), 0u);

    EXPECT_EQ(identify(nullptr, data), 0xFFFFFFFFu);
    EXPECT_EQ(smartStatus(nullptr, &exceeded), 0xFFFFFFFFu);
    EXPECT_EQ(csmiIdentify(nullptr, data), 0xFFFFFFFFu);
    EXPECT_EQ(csmiSmartStatus(nullptr, &exceeded), 0xFFFFFFFFu);
}

TEST_F(AtaTransportTest, CsmiPathRefusesOtherKinds) {
    machine.version = 5;
    simAddPort(machine, 0, "Atapi");
    addDrive(0, 0, 0, diskNamed("DISK"));
    install();
    DeviceHandle* handle = openDrive(0);
    ASSERT_NE(handle, nullptr);
    BYTE data[512] = {};
    DWORD exceeded = 7;
    EXPECT_EQ(csmiIdentify(handle, data), 0xFFFFFFFFu);
    EXPECT_EQ(csmiSmartStatus(handle, &exceeded), 0xFFFFFFFFu);
    EXPECT_EQ(exceeded, 0u);
    EXPECT_EQ(requests(0x0004D008u), 0u) << "no miniport request";
    EXPECT_EQ(closeDeviceHandle(handle), 0u);
}

// Verdicts and failures of SMART RETURN STATUS through a physical drive, including changes while the machine runs.
TEST_F(AtaTransportTest, SmartVerdicts) {
    machine.version = 5;
    simAddPort(machine, 0, "Atapi");
    auto disk = diskNamed("DISK");
    auto drive = addDrive(0, 0, 1, disk);
    install();
    DeviceHandle* handle = openDrive(0);
    ASSERT_NE(handle, nullptr);
    DWORD exceeded = 7;
    EXPECT_EQ(smartStatus(handle, &exceeded), 0u);
    EXPECT_EQ(exceeded, 0u);
    disk->change([](SimAtaDiskDescription& d) { d.smart.verdict = SimSmartVerdict::exceeded; });
    EXPECT_EQ(smartStatus(handle, &exceeded), 0u);
    EXPECT_EQ(exceeded, 1u);
    disk->change([](SimAtaDiskDescription& d) {
        d.smart.verdict = SimSmartVerdict::failing;
        d.smart.windowsError = 1117;
    });
    exceeded = 7;
    EXPECT_EQ(smartStatus(handle, &exceeded), 1117u);
    EXPECT_EQ(exceeded, 0u);

    // Given reply bytes: only F4/2C in the returned cylinder registers reads as exceeded.
    const struct {
        uint8_t cylLow, cylHigh;
        DWORD exceeded;
    } replies[] = {{0x4F, 0xC2, 0}, {0xF4, 0x2C, 1}, {0xF4, 0xC2, 0}, {0x4F, 0x2C, 0}, {0, 0, 0}};
    for (const auto& r : replies) {
        std::vector<uint8_t> reply(24, 0);
        reply[19] = r.cylLow;
        reply[20] = r.cylHigh;
        drive->change([&](SimPhysicalDriveDescription& d) { d.faults[kIoctlSmartSendDriveCommand].reply = reply; });
        exceeded = 7;
        EXPECT_EQ(smartStatus(handle, &exceeded), 0u);
        EXPECT_EQ(exceeded, r.exceeded) << std::hex << int(r.cylLow) << " " << int(r.cylHigh);
    }
    // A failing request whose reply would have said exceeded: its error, and exceeded 0.
    drive->change([](SimPhysicalDriveDescription& d) {
        d.faults[kIoctlSmartSendDriveCommand] = SimRequestFault{0, 31, {}};
    });
    exceeded = 7;
    EXPECT_EQ(smartStatus(handle, &exceeded), 31u);
    EXPECT_EQ(exceeded, 0u);
    EXPECT_EQ(closeDeviceHandle(handle), 0u);
}

TEST_F(AtaTransportTest, CsmiVerdicts) {
    auto disk = diskNamed("DISK", SimSmartVerdict::exceeded);
    SimStpReply zeroStatus;  // drivers that answer no output registers at all
    bool answerZeros = false;
    SimStpResponder inner = simAtaDiskStpResponder(disk);
    DeviceHandle* handle = nullptr;
    auto csmi = installCsmiPhy(
        1, [&](const SimStpCommand& c, uint8_t* data, uint32_t length) {
            return answerZeros ? zeroStatus : inner(c, data, length);
        },
        &handle);
    ASSERT_NE(handle, nullptr);
    DWORD exceeded = 7;
    EXPECT_EQ(smartStatus(handle, &exceeded), 0u);
    EXPECT_EQ(exceeded, 1u);
    answerZeros = true;
    EXPECT_EQ(smartStatus(handle, &exceeded), 0u);
    EXPECT_EQ(exceeded, 0u);
    answerZeros = false;
    disk->change([](SimAtaDiskDescription& d) {
        d.smart.verdict = SimSmartVerdict::failing;
        d.smart.csmiReturnCode = 2008;
    });
    exceeded = 7;
    EXPECT_EQ(smartStatus(handle, &exceeded), 2008u);
    EXPECT_EQ(exceeded, 0u);
    csmi->change([](SimCsmiDescription& d) { d.failures[25] = SimCsmiFailure{1117, 0}; });
    EXPECT_EQ(smartStatus(handle, &exceeded), 1117u);
    // A phy without a disk.
    csmi->change([](SimCsmiDescription& d) { d.failures.clear(); });
    DeviceHandle* empty = nullptr;
    ASSERT_EQ(openCsmi(1, 0, &empty), 0u);
    EXPECT_EQ(smartStatus(empty, &exceeded), 2009u);
    BYTE data[512];
    std::memset(data, 0x55, sizeof data);
    EXPECT_EQ(identify(empty, data), 2009u);
    EXPECT_EQ(closeDeviceHandle(empty), 0u);
    EXPECT_EQ(closeDeviceHandle(handle), 0u);
}

// A CSMI IDENTIFY the driver carried but the device did not answer with data is no identification; a driver that
// fills no status FIS still identifies its disk by the data.
TEST_F(AtaTransportTest, CsmiIdentifyWithoutDataIsNoAnswer) {
    SimStpResponder inner = simAtaDiskStpResponder(diskNamed("DISK"));
    enum class Answer { disk, aborted, nothing, dataWithoutStatus } answer = Answer::disk;
    SimStpResponder device = [&](const SimStpCommand& c, uint8_t* data, uint32_t length) {
        SimStpReply reply;
        switch (answer) {
            case Answer::disk: return inner(c, data, length);
            case Answer::aborted:
                reply.statusFis[0] = 0x34;  // register, device to host
                reply.statusFis[2] = 0x51;  // DRDY, ERR
                reply.statusFis[3] = 0x04;  // ABRT
                return reply;
            case Answer::nothing: reply.statusFis[0] = 0x34; reply.statusFis[2] = 0x50; return reply;
            case Answer::dataWithoutStatus: {
                SimStpReply full = inner(c, data, length);
                full.statusFis.fill(0);
                return full;
            }
        }
        return reply;
    };
    DeviceHandle* handle = nullptr;
    installCsmiPhy(0, device, &handle);
    ASSERT_NE(handle, nullptr);
    struct Case {
        const char* name;
        Answer answer;
        DWORD result;
    } cases[] = {
        {"the disk answers", Answer::disk, 0},
        {"the device aborts the command", Answer::aborted, 0xFFFFFFFFu},
        {"nothing transferred", Answer::nothing, 0xFFFFFFFFu},
        {"data, and an all-zero status FIS", Answer::dataWithoutStatus, 0},
    };
    for (const Case& c : cases) {
        answer = c.answer;
        BYTE data[512];
        std::memset(data, 0x55, sizeof data);
        EXPECT_EQ(identify(handle, data), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(modelOf(data), "DISK") << c.name;
        }
    }
    EXPECT_EQ(closeDeviceHandle(handle), 0u);
}

// The IDENTIFY reply quirks of SMART drivers: no data, and a cBufferSize above the 512 bytes there are.
TEST_F(AtaTransportTest, IdentifyReplyQuirks) {
    machine.version = 5;
    simAddPort(machine, 0, "Atapi");
    auto disk = diskNamed("QUIRKY");
    auto drive = addDrive(0, 0, 0, disk);
    install();
    DeviceHandle* handle = openDrive(0);
    ASSERT_NE(handle, nullptr);

    // The 512-byte area sits between guards: nothing may be written past it.
    std::vector<BYTE> area(512 + 64, 0xCC);
    for (uint32_t claimed : {513u, 528u, 1024u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(claimed);
        disk->change([&](SimAtaDiskDescription& d) { d.identifyClaimedSize = claimed; });
        std::fill(area.begin(), area.end(), 0xCC);
        EXPECT_EQ(identify(handle, area.data()), 0u);
        EXPECT_EQ(modelOf(area.data()), "QUIRKY");
        EXPECT_TRUE(identifyChecksumGood(area.data()));
        for (size_t i = 512; i < area.size(); ++i) ASSERT_EQ(area[i], 0xCC) << "byte " << i;
    }
    // A reply that claims fewer bytes: those are copied.
    std::vector<uint8_t> reply(528, 0);
    reply[0] = 4;  // cBufferSize 4
    for (int i = 0; i < 512; ++i) reply[16 + i] = uint8_t(i + 1);
    drive->change([&](SimPhysicalDriveDescription& d) { d.faults[kIoctlSmartRcvDriveData].reply = reply; });
    std::fill(area.begin(), area.end(), 0xCC);
    EXPECT_EQ(identify(handle, area.data()), 0u);
    EXPECT_EQ(area[0], 1);
    EXPECT_EQ(area[3], 4);
    EXPECT_EQ(area[4], 0xCC);
    // A delay alone leaves the answer to the disk.
    drive->change([](SimPhysicalDriveDescription& d) {
        d.faults[kIoctlSmartRcvDriveData] = SimRequestFault{5, 0, {}};
    });
    unsigned asked = disk->commandCounts()[0xEC];
    std::fill(area.begin(), area.end(), 0xCC);
    EXPECT_EQ(identify(handle, area.data()), 0u);
    EXPECT_EQ(modelOf(area.data()), "QUIRKY");
    EXPECT_EQ(disk->commandCounts()[0xEC], asked + 1);
    drive->change([](SimPhysicalDriveDescription& d) { d.faults.clear(); });

    disk->change([](SimAtaDiskDescription& d) {
        d.identifyClaimedSize.reset();
        d.identifyNoData = true;
    });
    EXPECT_EQ(identify(handle, area.data()), 0xFFFFFFFFu);
    drive->change([](SimPhysicalDriveDescription& d) {
        d.faults[kIoctlSmartRcvDriveData] = SimRequestFault{0, 1117, {}};
    });
    EXPECT_EQ(identify(handle, area.data()), 1117u);
    EXPECT_EQ(closeDeviceHandle(handle), 0u);
}

}  // namespace
