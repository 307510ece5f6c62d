// The sub-service as the agent runs it, on both builds: the library loaded by name (dlopen natively, the test host
// under Wine), started on the example machine, polled, with a disk's verdict turning bad and an SSD wearing out.
// What it published is read back from the registry; what it asked of the hardware from the machine's counts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ata/ata_disk_model.h"
#include "ata/wear_log_pages.h"
#include "dataset/records.h"
#include "drive/physical_drive_model.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "machine/subservice_loader.h"

namespace {

constexpr DWORD kSmartSend = 0x7C084;  // SMART_SEND_DRIVE_COMMAND: one SMART RETURN STATUS
constexpr DWORD kMiniport = 0x4D008;   // every CSMI request
constexpr char kIde[] = "SYSTEM\\VelmarStorage\\Ide";
constexpr char kHostKey[] = "SOFTWARE\\VelmarStorage\\vlmide-e2e";

std::vector<BYTE> readValue(const std::string& key, const char* name) {
    HKEY k = nullptr;
    std::vector<BYTE> bytes;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, key.c_str(), &k) != ERROR_SUCCESS) return bytes;
    DWORD size = 0, type = 0;
    if (RegQueryValueExA(k, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        bytes.resize(size);
        if (RegQueryValueExA(k, name, nullptr, &type, bytes.data(), &size) != ERROR_SUCCESS) bytes.clear();
    }
    RegCloseKey(k);
    return bytes;
}

AtaDiskPublished disk(const char* name) {
    std::vector<BYTE> bytes = readValue(std::string(kIde) + "\\AtaDisk", name);
    AtaDiskPublished p{};
    EXPECT_EQ(bytes.size(), sizeof p) << name;
    if (bytes.size() == sizeof p) std::memcpy(&p, bytes.data(), sizeof p);
    return p;
}

ControllerPublished controller(const char* name) {
    std::vector<BYTE> bytes = readValue(std::string(kIde) + "\\Controller", name);
    ControllerPublished p{};
    EXPECT_EQ(bytes.size(), sizeof p) << name;
    if (bytes.size() == sizeof p) std::memcpy(&p, bytes.data(), sizeof p);
    return p;
}

class HealthEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string message;
        ASSERT_EQ(loadSubService("", &control, &message), 0u) << message;
        std::string error;
        machine = simLoadMachineFile(std::string(VLMIDE_SOURCE_DIR) + "/examples/example-machine.json", error);
        ASSERT_TRUE(machine) << error;
        ASSERT_EQ(simInstallMachine(machine.get()), 0u);
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kHostKey) + "\\VLMIDE").c_str(), 0, nullptr,
                                  REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &config, &disposition),
                  ERROR_SUCCESS);
        // An hour between polls: no time-out wake falls inside the test, every poll is one the test asked for.
        DWORD timeoutMs = 3600000;
        ASSERT_EQ(RegSetValueExA(config, "Timeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&timeoutMs), 4),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kHostKey, &host), ERROR_SUCCESS);
        simClearEvents();
    }
    void TearDown() override {
        RegCloseKey(config);
        RegCloseKey(host);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(kHostKey) + "\\VLMIDE").c_str());
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kHostKey);
        simUninstallMachine();
    }
    unsigned requests(const std::string& path, DWORD code) {
        std::lock_guard<std::mutex> lock(machine->countsLock);
        auto device = machine->deviceRequests.find(simUpperPath(path));
        if (device == machine->deviceRequests.end()) return 0;
        auto count = device->second.find(code);
        return count == device->second.end() ? 0 : count->second;
    }
    std::vector<unsigned> smartRequestsPerDrive() {
        std::vector<unsigned> counts;
        for (int n = 0; n <= 5; ++n) counts.push_back(requests("\\\\.\\PhysicalDrive" + std::to_string(n), kSmartSend));
        return counts;
    }

    SubServiceControlFn control = nullptr;
    std::unique_ptr<SimMachine> machine;
    HKEY config = nullptr;
    HKEY host = nullptr;
};

TEST_F(HealthEndToEnd, PollsReachEveryPolledDiskOnceAndVerdictAndWearArePublished) {
    ASSERT_EQ(control(1, &host), 0u);
    std::vector<unsigned> afterStart = smartRequestsPerDrive();
    unsigned csmiAfterStart = requests("\\\\.\\Scsi5:", kMiniport);

    // Code 2 refreshes at once, code 5 again: one SMART RETURN STATUS per polled disk each time, none to the
    // drive the CSMI controller exposes, and no STP pass-through to the CSMI disks, which are monitored unpolled.
    ASSERT_EQ(control(2, nullptr), 0u);
    ASSERT_EQ(control(5, nullptr), 0u);
    std::vector<unsigned> afterPolls = smartRequestsPerDrive();
    for (int n = 0; n <= 4; ++n) EXPECT_EQ(afterPolls[n] - afterStart[n], 2u) << "PhysicalDrive" << n;
    EXPECT_EQ(afterPolls[5], afterStart[5]) << "the CSMI controller's drive is not polled";
    // Each wake reads the CSMI controller's phys once (hot-plug), each refresh its status, its RAID information and
    // the configuration of its one RAID set, at index 0; nothing else goes to the controller.
    EXPECT_EQ(requests("\\\\.\\Scsi5:", kMiniport) - csmiAfterStart, 2u * 4u);

    EXPECT_EQ(disk("AtaDisk004").status, kDiskStatusOk);
    machine->ataDisks.at("adapterDisk")->change([](SimAtaDiskDescription& d) {
        d.smart.verdict = SimSmartVerdict::exceeded;
    });
    ASSERT_EQ(control(5, nullptr), 0u);
    AtaDiskPublished bad = disk("AtaDisk004");
    EXPECT_EQ(bad.status, kDiskStatusThresholdOrDegraded);
    EXPECT_EQ(bad.condition, kConditionDegraded);
    EXPECT_EQ(controller("Controller002").condition, kConditionDegraded);
    EXPECT_EQ(readValue(kIde, "MibStats")[1], kConditionDegraded) << "the overall condition follows";

    machine->ataDisks.at("adapterDisk")->change([](SimAtaDiskDescription& d) {
        d.smart.verdict = SimSmartVerdict::failing;
    });
    ASSERT_EQ(control(5, nullptr), 0u);
    EXPECT_EQ(disk("AtaDisk004").status, kDiskStatusCommandFailedOrFailed);
    EXPECT_EQ(disk("AtaDisk004").condition, kConditionFailed);
    EXPECT_EQ(readValue(kIde, "MibStats")[1], kConditionFailed);

    // The SSD's wear crosses 95 % and then 98 % of its rated endurance.
    SimAtaDisk& ssd = *machine->ataDisks.at("secondarySsd");
    EXPECT_EQ(disk("AtaDisk002").wearStatus, 2);
    ASSERT_TRUE(simChangeWearLog(ssd, [](SimWearLog& log) { log.page.enduranceUsed = 9500; }));
    ASSERT_EQ(control(5, nullptr), 0u);
    EXPECT_EQ(DWORD(disk("AtaDisk002").wearUsed), 9500u);
    EXPECT_EQ(disk("AtaDisk002").wearStatus, 4);
    ASSERT_TRUE(simChangeWearLog(ssd, [](SimWearLog& log) { log.page.enduranceUsed = 9800; }));
    ASSERT_EQ(control(5, nullptr), 0u);
    EXPECT_EQ(disk("AtaDisk002").wearStatus, 5);
    EXPECT_EQ(disk("AtaDisk002").status, kDiskStatusOk) << "wear alone does not fail the disk";

    ASSERT_EQ(control(4, nullptr), 0u);
    std::vector<SimEvent> events = simEvents();
    EXPECT_TRUE(events.empty()) << events.size() << " events, the first " << std::hex << events[0].code;
}

TEST_F(HealthEndToEnd, StalledDeviceCostsOneCommandAndTheNextIsAnsweredNormally) {
    ASSERT_EQ(control(1, &host), 0u);
    ASSERT_EQ(control(2, nullptr), 0u);
    auto drive = std::dynamic_pointer_cast<SimPhysicalDrive>(simFindDevice(*machine, "\\\\.\\PhysicalDrive0"));
    ASSERT_TRUE(drive);
    const std::string path = "\\\\.\\PhysicalDrive0";
    unsigned before = requests(path, kSmartSend);
    simClearEvents();

    // The disk's SMART request takes longer than the handshake: the poll it is part of is answered too late.
    drive->change([](SimPhysicalDriveDescription& d) { d.faults[kSmartSend].delayMs = 6000; });
    DWORD start = GetTickCount();
    EXPECT_EQ(control(5, nullptr), 258u);
    DWORD took = GetTickCount() - start;
    EXPECT_GE(took, 4900u);
    EXPECT_LT(took, 6000u) << "the host is not kept waiting for the device";
    std::vector<SimEvent> events = simEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0x84350E0Fu);
    EXPECT_EQ(events[0].number, 258u);

    // The device answers again. The next poll is sent while the stalled one is still running: its late
    // acknowledgement must not answer this command, which returns only once its own refresh has asked the disk.
    drive->change([](SimPhysicalDriveDescription& d) { d.faults.clear(); });
    simClearEvents();
    EXPECT_EQ(control(5, nullptr), 0u);
    EXPECT_EQ(requests(path, kSmartSend) - before, 2u) << "the stalled poll's request and this poll's";
    EXPECT_EQ(control(5, nullptr), 0u);
    EXPECT_EQ(requests(path, kSmartSend) - before, 3u);
    EXPECT_EQ(disk("AtaDisk000").status, kDiskStatusOk);
    EXPECT_EQ(control(4, nullptr), 0u);
    EXPECT_TRUE(simEvents().empty());
}

}  // namespace
