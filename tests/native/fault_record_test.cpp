// The machine's one fault record: what a fault matches (a device, a control code, the CSMI function, phy and ATA
// command inside a request), when it starts and how often it acts, what it answers, the firing count, the old
// spellings of a machine file loaded into it, and the script change that arms, heals and checks one.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ata/ata_identify_words.h"
#include "csmi/csmi_offsets.h"
#include "machine/fault_record.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "vlwin32.h"

namespace {

// One CSMI controller on port 2 with disks on phys 0 and 1, and a physical drive on it.
const char kMachine[] = R"({
  "ataDisks": {"d0": {"model": "M0", "serial": "S0", "firmware": "F0", "sectors28": 1000},
               "d1": {"model": "M1", "serial": "S1", "firmware": "F1", "sectors28": 1000}},
  "csmiControllers": [{"port": 2, "phys": [
      {"deviceType": "endDevice", "targetProtocols": ["sata"], "disk": "d0"},
      {"deviceType": "endDevice", "targetProtocols": ["sata"], "disk": "d1"}]}],
  "physicalDrives": [{"number": 0, "port": 2, "target": 0,
                      "faults": [{"request": "IOCTL_SCSI_GET_ADDRESS", "error": 1117}]}],
  FAULTS
})";

std::unique_ptr<SimMachine> load(const std::string& faults) {
    std::string text = kMachine;
    text.replace(text.find("FAULTS"), 6, faults.empty() ? R"("hostTimeoutMs": 1000)" : faults);
    std::string error;
    std::unique_ptr<SimMachine> machine = simLoadMachineText(text, "", error);
    EXPECT_TRUE(machine) << error;
    return machine;
}

// A well-formed miniport request of `function` (an STP pass-through carries `command` to `phy`); returns the
// header's return code, or ~0 when DeviceIoControl failed (GetLastError then says why).
uint32_t miniport(HANDLE handle, uint32_t function, uint8_t phy = 0, uint8_t command = 0xEC,
                  std::vector<uint8_t>* data = nullptr) {
    const uint32_t dataLength = function == kSimCsmiStpPassthru ? 512 : 0;
    uint32_t size = function == kSimCsmiStpPassthru ? kSimCsmiStpSize + dataLength : kSimCsmiPhyInfoSize;
    std::vector<uint8_t> b(size);
    writeLe32(b.data(), kSimCsmiHeaderHeaderLength, kSimCsmiHeaderSize);
    std::memcpy(b.data() + kSimCsmiHeaderSignature, simCsmiSignatureFor(function), kSimCsmiSignatureSize);
    writeLe32(b.data(), kSimCsmiHeaderTimeout, 60);
    writeLe32(b.data(), kSimCsmiHeaderControlCode, function);
    writeLe32(b.data(), kSimCsmiHeaderLength, size - kSimCsmiHeaderSize);
    if (function == kSimCsmiStpPassthru) {
        b[kSimCsmiStpPhyIdentifier] = phy;
        b[kSimCsmiStpCommandFis + kSimFisType] = kSimFisTypeHostToDevice;
        b[kSimCsmiStpCommandFis + kSimFisFlags] = kSimFisCommandBit;
        b[kSimCsmiStpCommandFis + kSimFisCommand] = command;
        writeLe32(b.data(), kSimCsmiStpDataLength, dataLength);
    }
    DWORD returned = 0;
    if (!DeviceIoControl(handle, kSimIoctlScsiMiniport, b.data(), size, b.data(), size, &returned, nullptr))
        return ~0u;
    if (data != nullptr && function == kSimCsmiStpPassthru)
        data->assign(b.begin() + kSimCsmiStpData, b.begin() + kSimCsmiStpData + dataLength);
    return readLe32(b.data(), kSimCsmiHeaderReturnCode);
}

HANDLE openPath(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

class FaultRecord : public ::testing::Test {
protected:
    void TearDown() override { simUninstallMachine(); }
};

// "The second IDENTIFY on phy 1 fails, once": the requests that pass it, that it acts on and that follow.
TEST_F(FaultRecord, ActsOnTheMatchingRequestsAfterItsStartForItsCount) {
    const std::string identifyOnPhy1 =
        R"("faults": [{"name": "second identify", "device": "\\\\.\\Scsi2:", "request": "IOCTL_SCSI_MINIPORT",
                       "function": 25, "phy": 1, "command": "IDENTIFY", "after": 1, "times": TIMES,
                       "driverReturnCode": 1}])";
    struct Case {
        const char* times;
        std::vector<uint32_t> expected;  // return codes of five IDENTIFYs on phy 1
        uint32_t fired;
    } cases[] = {
        {"\"once\"", {0, 1, 0, 0, 0}, 1},
        {"2", {0, 1, 1, 0, 0}, 2},
        {"\"always\"", {0, 1, 1, 1, 1}, 4},
    };
    for (const Case& c : cases) {
        std::string faults = identifyOnPhy1;
        faults.replace(faults.find("TIMES"), 5, c.times);
        std::unique_ptr<SimMachine> machine = load(faults);
        ASSERT_TRUE(machine);
        ASSERT_EQ(simInstallMachine(machine.get()), 0u);
        HANDLE port = openPath("\\\\.\\Scsi2:");
        ASSERT_NE(port, INVALID_HANDLE_VALUE);
        std::vector<uint32_t> codes;
        for (int i = 0; i < 5; ++i) {
            // Neither phy 0's IDENTIFY, nor a SMART command on phy 1, nor another function is the fault's.
            EXPECT_EQ(miniport(port, kSimCsmiStpPassthru, 0), 0u) << c.times;
            EXPECT_EQ(miniport(port, kSimCsmiStpPassthru, 1, 0xB0), 0u) << c.times;
            EXPECT_EQ(miniport(port, kSimCsmiGetPhyInfo), 0u) << c.times;
            codes.push_back(miniport(port, kSimCsmiStpPassthru, 1));
        }
        EXPECT_EQ(codes, c.expected) << c.times;
        EXPECT_EQ(simFaultFired(*machine, "second identify"), c.fired) << c.times;
        EXPECT_EQ(simFaultsFired(*machine), c.fired) << c.times;
        CloseHandle(port);
        simUninstallMachine();
    }
}

TEST_F(FaultRecord, AWindowsErrorFailsTheCallAndADelayAloneLetsTheModelAnswer) {
    std::unique_ptr<SimMachine> machine =
        load(R"("faults": [{"name": "phy info", "request": "IOCTL_SCSI_MINIPORT", "function": 20, "times": 1,
                            "windowsError": 1117},
                           {"name": "slow", "function": 25, "delayMs": 20}])");
    ASSERT_TRUE(machine);
    ASSERT_EQ(simInstallMachine(machine.get()), 0u);
    HANDLE port = openPath("\\\\.\\Scsi2:");
    SetLastError(0);
    EXPECT_EQ(miniport(port, kSimCsmiGetPhyInfo), ~0u);
    EXPECT_EQ(GetLastError(), 1117u);
    EXPECT_EQ(miniport(port, kSimCsmiGetPhyInfo), 0u) << "healed after its one firing";
    DWORD start = GetTickCount();
    EXPECT_EQ(miniport(port, kSimCsmiStpPassthru, 0), 0u) << "the disk answers after the delay";
    EXPECT_GE(GetTickCount() - start, 15u);
    EXPECT_EQ(simFaultFired(*machine, "slow"), 1u);
    CloseHandle(port);
}

// The spellings machine files had before the record load into it.
TEST_F(FaultRecord, OldSpellingsLoadIntoTheRecord) {
    std::unique_ptr<SimMachine> machine = load("");
    ASSERT_TRUE(machine);
    {
        std::lock_guard<std::mutex> guard(machine->faultRecord.lock);
        ASSERT_EQ(machine->faultRecord.faults.size(), 1u);
        EXPECT_EQ(machine->faultRecord.faults[0].device, "\\\\.\\PHYSICALDRIVE0");
        EXPECT_EQ(machine->faultRecord.faults[0].windowsError, 1117u);
    }
    ASSERT_EQ(simInstallMachine(machine.get()), 0u);
    HANDLE drive = openPath("\\\\.\\PhysicalDrive0");
    ASSERT_NE(drive, INVALID_HANDLE_VALUE);
    BYTE address[8] = {};
    DWORD returned = 0;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(drive, 0x00041018, nullptr, 0, address, sizeof address, &returned, nullptr));
    EXPECT_EQ(GetLastError(), 1117u);
    CloseHandle(drive);
    // The "csmiFailure" change arms the same record, and its "clear" heals it.
    const SimMachineChange* failure = simFindMachineChange("csmiFailure");
    ASSERT_NE(failure, nullptr);
    std::string error;
    ASSERT_TRUE(failure->apply(nlohmann::json::parse(R"({"port": 2, "request": 20, "csmiReturnCode": 3})"), *machine,
                               error))
        << error;
    HANDLE port = openPath("\\\\.\\Scsi2:");
    EXPECT_EQ(miniport(port, kSimCsmiGetPhyInfo), 3u);
    ASSERT_TRUE(
        failure->apply(nlohmann::json::parse(R"({"port": 2, "request": 20, "clear": true})"), *machine, error));
    EXPECT_EQ(miniport(port, kSimCsmiGetPhyInfo), 0u);
    CloseHandle(port);
}

// A disk's fault is met where the disk answers, whichever request reaches it, and a failing SMART verdict is one.
TEST_F(FaultRecord, ADisksFaultActsWhereTheDiskAnswers) {
    std::unique_ptr<SimMachine> machine = load(
        R"("faults": [{"name": "d1 identify", "disk": "d1", "command": "IDENTIFY", "after": 1, "times": "once",
                       "windowsError": 1117, "driverReturnCode": 4},
                      {"name": "d0 data", "disk": "d0", "command": "IDENTIFY", "times": 1, "replyHex": "5A A5"}])");
    ASSERT_TRUE(machine);
    ASSERT_EQ(simInstallMachine(machine.get()), 0u);
    HANDLE port = openPath("\\\\.\\Scsi2:");
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    std::vector<uint32_t> codes;
    for (int i = 0; i < 3; ++i) codes.push_back(miniport(port, kSimCsmiStpPassthru, 1));
    EXPECT_EQ(codes, (std::vector<uint32_t>{0, 4, 0}));
    EXPECT_EQ(simFaultFired(*machine, "d1 identify"), 1u);
    std::vector<uint8_t> data;
    EXPECT_EQ(miniport(port, kSimCsmiStpPassthru, 0, 0xEC, &data), 0u);
    ASSERT_GE(data.size(), 2u);
    EXPECT_EQ(data[0], 0x5A);
    EXPECT_EQ(data[1], 0xA5);
    EXPECT_EQ(simFaultFired(*machine, "d0 data"), 1u);
    EXPECT_EQ(miniport(port, kSimCsmiStpPassthru, 0, 0xEC, &data), 0u);
    EXPECT_EQ(data[2 * kSimIdSerial + 1], 'S') << "the disk's own IDENTIFY once the fault has acted";

    // The verdict turning failing arms the disk's fault; a heal of every fault does not end it, a good verdict does.
    const SimMachineChange* verdict = simFindMachineChange("smartVerdict");
    ASSERT_NE(verdict, nullptr);
    std::string error;
    ASSERT_TRUE(verdict->apply(nlohmann::json::parse(R"({"disk": "d1", "verdict": "failing", "error": 23})"),
                               *machine, error))
        << error;
    EXPECT_EQ(miniport(port, kSimCsmiStpPassthru, 1, 0xB0), 1u);
    EXPECT_EQ(miniport(port, kSimCsmiStpPassthru, 0, 0xB0), 0u) << "another disk's status is its own";
    EXPECT_EQ(simFaultFired(*machine, "smartVerdict d1"), 1u);
    simHealFault(*machine, "");
    EXPECT_EQ(miniport(port, kSimCsmiStpPassthru, 1, 0xB0), 1u);
    ASSERT_TRUE(
        verdict->apply(nlohmann::json::parse(R"({"disk": "d1", "verdict": "good"})"), *machine, error));
    EXPECT_EQ(miniport(port, kSimCsmiStpPassthru, 1, 0xB0), 0u);
    EXPECT_EQ(simFaultsFired(*machine), 0u);
    CloseHandle(port);
}

TEST_F(FaultRecord, ADisksFaultNamesOnlyWhatTheDiskSees) {
    struct Case {
        const char* fault;
        const char* error;
    } cases[] = {
        {R"({"disk": "d0", "phy": 1, "windowsError": 5})",
         "f.phy: a disk's fault is met where the disk answers: it matches \"command\" and \"logAddress\" only"},
        {R"({"disk": "d0", "request": "IOCTL_SCSI_MINIPORT", "windowsError": 5})",
         "f.request: a disk's fault is met where the disk answers: it matches \"command\" and \"logAddress\" only"},
        {R"({"disk": "d0", "driverReturnCode": 4})",
         "f.driverReturnCode: a disk's failing request gives \"windowsError\"; the return code is its CSMI phy's"},
        {R"({"disk": "d0", "windowsError": 5, "ataAnswer": "aborted"})",
         "f: give one of \"windowsError\", \"replyHex\" or \"ataAnswer\""},
        {R"({"disk": "d0", "ataAnswer": "late"})", "f.ataAnswer: expected one of aborted, emptyTransfer"},
        {R"({"disk": "d0", "command": "SMART"})", "f: give a \"delayMs\", \"windowsError\", \"replyHex\" or \"ataAnswer\""},
        {R"({"phy": 1, "ataAnswer": "aborted"})", "f.ataAnswer: only a disk's fault (\"disk\") answers as the disk"},
    };
    for (const Case& c : cases) {
        SimFault fault;
        std::string error;
        EXPECT_FALSE(simLoadFault(nlohmann::json::parse(c.fault), "f", "", &fault, error)) << c.fault;
        EXPECT_EQ(error, c.error) << c.fault;
    }
    // A misspelt disk is refused where the machine is known: in the file and in a script's change.
    std::string text = kMachine;
    text.replace(text.find("FAULTS"), 6, R"("faults": [{"disk": "d2", "command": "SMART", "windowsError": 5}])");
    std::string error;
    EXPECT_EQ(simLoadMachineText(text, "", error), nullptr);
    EXPECT_EQ(error, "faults[0].disk: no disk \"d2\" in ataDisks");
    std::unique_ptr<SimMachine> machine = load("");
    ASSERT_TRUE(machine);
    const SimMachineChange* change = simFindMachineChange("fault");
    ASSERT_NE(change, nullptr);
    EXPECT_FALSE(change->check(nlohmann::json::parse(R"({"disk": "d2", "windowsError": 5})"), *machine, "script[1]",
                               error));
    EXPECT_EQ(error, "script[1].disk: no disk \"d2\" in ataDisks");
    EXPECT_TRUE(change->check(nlohmann::json::parse(R"({"disk": "d1", "windowsError": 5})"), *machine, "script[1]",
                              error))
        << error;
}

TEST_F(FaultRecord, TheChangeStepArmsHealsAndChecksAFiring) {
    std::unique_ptr<SimMachine> machine = load("");
    ASSERT_TRUE(machine);
    ASSERT_EQ(simInstallMachine(machine.get()), 0u);
    const SimMachineChange* fault = simFindMachineChange("fault");
    ASSERT_NE(fault, nullptr);
    std::string error;
    auto apply = [&](const char* text) { return fault->apply(nlohmann::json::parse(text), *machine, error); };
    EXPECT_FALSE(apply(R"({"fired": "stp"})")) << "nothing armed, nothing fired";
    ASSERT_TRUE(apply(R"({"name": "stp", "function": 25, "times": 1, "driverReturnCode": 4})")) << error;
    EXPECT_FALSE(apply(R"({"fired": "stp"})"));
    EXPECT_EQ(error, "change.fired: \"stp\" acted 0 times");
    HANDLE port = openPath("\\\\.\\Scsi2:");
    EXPECT_EQ(miniport(port, kSimCsmiStpPassthru, 1), 4u);
    EXPECT_TRUE(apply(R"({"fired": "stp", "times": 1})")) << error;
    EXPECT_FALSE(apply(R"({"fired": "stp", "times": 2})"));
    ASSERT_TRUE(apply(R"({"name": "stp", "function": 25, "driverReturnCode": 4})"));
    EXPECT_EQ(miniport(port, kSimCsmiStpPassthru, 1), 4u);
    EXPECT_TRUE(apply(R"({"heal": "stp"})"));
    EXPECT_EQ(miniport(port, kSimCsmiStpPassthru, 1), 0u);
    EXPECT_FALSE(apply(R"({"heal": "stp"})"));
    std::string check;
    EXPECT_FALSE(fault->check(nlohmann::json::parse(R"({"function": 25})"), *machine, "script[2]", check));
    EXPECT_EQ(check, "script[2]: give a \"delayMs\", \"windowsError\", \"ntStatus\", \"driverReturnCode\" or \"replyHex\"");
    CloseHandle(port);
}

}  // namespace
