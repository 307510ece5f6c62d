// The sub-service loaded by name on the IDE RAID example machine (examples/ide-raid-machine.json), on both builds:
// what each refresh asks of the RAID driver, what the option ROM scan reads, and the logical drives it publishes
// while the machine's mirror degrades, rebuilds and comes back, a drive is deleted and created, a spare removed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ata/ata_disk_model.h"
#include "dataset/records.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "machine/subservice_loader.h"
#include "xide/xide_driver.h"

namespace {

constexpr DWORD kAtaPassThrough = 0x4D02C;
constexpr char kRaidIde[] = "SYSTEM\\VelmarStorage\\Ide";
constexpr char kRaidHostKey[] = "SOFTWARE\\VelmarStorage\\vlmide-e2e-raid";

std::vector<BYTE> readRaidValue(const std::string& key, const char* name) {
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

template <typename T>
bool record(const char* subkey, const char* name, T* out) {
    std::vector<BYTE> bytes = readRaidValue(std::string(kRaidIde) + "\\" + subkey, name);
    if (bytes.size() != sizeof(T)) return false;
    std::memcpy(out, bytes.data(), sizeof(T));
    return true;
}

std::vector<unsigned> setOf(const BYTE* set) { return std::vector<unsigned>(set + 1, set + 1 + set[0]); }

class IdeRaidEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string message;
        ASSERT_EQ(loadSubService("", &control, &message), 0u) << message;
        std::string error;
        machine = simLoadMachineFile(std::string(VLMIDE_SOURCE_DIR) + "/examples/ide-raid-machine.json", error);
        ASSERT_TRUE(machine) << error;
        driver = simFindXideDriver(*machine, 1);
        ASSERT_TRUE(driver);
        // An SSD as the fourth member: its wear log cannot be read through the RAID driver.
        SimAtaDiskDescription ssd;
        ssd.identity.model = "QX SSD 60";
        ssd.identity.serial = "QXS0000060";
        ssd.identity.serialTransport = true;
        ssd.identity.sataSpeeds = 0x6;
        ssd.identity.rotationRate = 1;
        driver->change([&](SimXideDescription& d) { d.members[3] = std::make_shared<SimAtaDisk>(ssd); });
        ASSERT_EQ(simInstallMachine(machine.get()), 0u);
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kRaidHostKey) + "\\VLMIDE").c_str(), 0, nullptr,
                                  REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &config, &disposition),
                  ERROR_SUCCESS);
        DWORD timeoutMs = 3600000;
        ASSERT_EQ(RegSetValueExA(config, "Timeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&timeoutMs), 4),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, kRaidHostKey, &host), ERROR_SUCCESS);
        simClearEvents();
    }
    void TearDown() override {
        RegCloseKey(config);
        RegCloseKey(host);
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, (std::string(kRaidHostKey) + "\\VLMIDE").c_str());
        RegDeleteKeyA(HKEY_LOCAL_MACHINE, kRaidHostKey);
        simUninstallMachine();
    }
    void change(const char* name, const char* arguments) {
        const SimMachineChange* c = simFindMachineChange(name);
        ASSERT_NE(c, nullptr) << name;
        std::string error;
        nlohmann::json args = nlohmann::json::parse(arguments);
        ASSERT_TRUE(c->check(args, *machine, "change", error)) << error;
        ASSERT_TRUE(c->apply(args, *machine, error)) << error;
    }
    unsigned requests(const std::string& path, DWORD code) {
        std::lock_guard<std::mutex> lock(machine->countsLock);
        return machine->deviceRequests[simUpperPath(path)][code];
    }
    LogicalDrivePublished drive(const char* name) {
        LogicalDrivePublished l{};
        EXPECT_TRUE(record("LogicalDrive", name, &l)) << name;
        return l;
    }
    BYTE diskIndexOf(const char* name) {
        AtaDiskPublished d{};
        EXPECT_TRUE(record("AtaDisk", name, &d)) << name;
        return d.diskIndex;
    }

    SubServiceControlFn control = nullptr;
    std::unique_ptr<SimMachine> machine;
    std::shared_ptr<SimXideDriver> driver;
    HKEY config = nullptr;
    HKEY host = nullptr;
};

TEST_F(IdeRaidEndToEnd, RequestsPerRefreshAndLogicalDrivesThroughTheScript) {
    ASSERT_EQ(control(1, &host), 0u);
    {
        std::lock_guard<std::mutex> lock(machine->countsLock);
        unsigned reads = 0;
        for (const auto& [address, n] : machine->physicalMemoryReads) reads += n;
        EXPECT_GE(reads, 1u);
        EXPECT_LE(reads, 96u) << "one scan at start-up";
    }
    SimXideCounters atStart = driver->counters();
    EXPECT_EQ(atStart.functions[17], 1u);
    EXPECT_EQ(atStart.functions[23], 4u);
    EXPECT_EQ(atStart.functions[21], 8u) << "each member's first poll, then the refresh that ends start-up";
    EXPECT_EQ(atStart.functions[18], 1u) << "the refresh that ends start-up";
    EXPECT_EQ(atStart.functions[1], 8u);
    // Only the SSD member's wear gauge sends ATA pass-through: its log directory, once per poll (the first poll
    // and the refresh that ends start-up), refused by the RAID driver.
    unsigned passThroughAtStart = requests("\\\\.\\PhysicalDrive1", kAtaPassThrough);
    EXPECT_EQ(passThroughAtStart, 2u);

    ControllerPublished c{};
    ASSERT_TRUE(record("Controller", "Controller001", &c));
    EXPECT_STREQ(c.model, "CSB-6 Ultra ATA-100 IDE RAID Controller");
    EXPECT_STREQ(c.firmwareVersion, "G119");
    EXPECT_EQ(DWORD(c.pciSlot), 3u);
    AtaDiskPublished ssd{};
    ASSERT_TRUE(record("AtaDisk", "AtaDisk004", &ssd));
    EXPECT_STREQ(ssd.model, "QX SSD 60");
    EXPECT_EQ(DWORD(ssd.wearUsed), 0xFFFFFFFFu) << "the wear log cannot be read behind the RAID driver";
    EXPECT_EQ(ssd.mediaType, 3) << "a solid-state disk, whose wear log is asked for";
    EXPECT_EQ(ssd.wearLogSupported, kMarkNo) << "the log directory's read failed";
    EXPECT_EQ(ssd.status, kDiskStatusOk);

    // Two refreshes (the one that starting to poll runs at once, and a poll now): each asks every polled member
    // once, the spare list once and the eight indexes, and the SSD member's log directory once.
    SimXideCounters before = atStart;
    unsigned passThroughBefore = passThroughAtStart;
    for (DWORD command : {2u, 5u}) {
        SCOPED_TRACE("command " + std::to_string(command));
        ASSERT_EQ(control(command, nullptr), 0u);
        SimXideCounters polled = driver->counters();
        unsigned passThrough = requests("\\\\.\\PhysicalDrive1", kAtaPassThrough);
        EXPECT_EQ(polled.functions[21] - before.functions[21], 4u);
        EXPECT_EQ(polled.functions[18] - before.functions[18], 1u);
        EXPECT_EQ(polled.functions[1] - before.functions[1], 8u);
        EXPECT_EQ(polled.functions[17], 1u);
        EXPECT_EQ(polled.functions[23], 4u);
        EXPECT_EQ(passThrough - passThroughBefore, 1u);
        before = polled;
        passThroughBefore = passThrough;
    }

    BYTE left = diskIndexOf("AtaDisk001"), right = diskIndexOf("AtaDisk002"), standby = diskIndexOf("AtaDisk003");
    LogicalDrivePublished mirror = drive("LogicalDrive000");
    EXPECT_EQ(mirror.raidLevel, kRaidLevel1);
    EXPECT_EQ(mirror.status, kDriveStatusOk);
    EXPECT_EQ(DWORD(mirror.capacityMB), 60000u);
    EXPECT_EQ(DWORD(mirror.stripeSize), 64u);
    EXPECT_EQ(mirror.controllerSlot, 3);
    EXPECT_STREQ(mirror.osDiskName, "Disk 1");
    EXPECT_EQ(setOf(mirror.memberSet), (std::vector<unsigned>{left, right}));
    EXPECT_EQ(setOf(mirror.spareSet), (std::vector<unsigned>{standby}));
    LogicalDrivePublished stripe = drive("LogicalDrive001");
    EXPECT_EQ(stripe.raidLevel, kRaidLevel0);
    EXPECT_STREQ(stripe.osDiskName, "Disk 2");
    EXPECT_TRUE(setOf(stripe.spareSet).empty());

    const struct {
        const char* change;
        const char* arguments;
        BYTE status;
        BYTE condition;  // the mirror's, the controller's and the overall condition
        bool rebuildingRight;
    } steps[] = {
        {"xideMemberFails", R"({"port": 1, "drive": 0, "device": 1})", kDriveStatusDegraded, kConditionDegraded, false},
        {"xideRebuildStart", R"({"port": 1, "drive": 0, "device": 1})", kDriveStatusRebuilding, kConditionDegraded,
         true},
        {"xideRebuildEnd", R"({"port": 1, "drive": 0})", kDriveStatusOk, kConditionOk, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.change);
        change(s.change, s.arguments);
        ASSERT_EQ(control(5, nullptr), 0u);
        LogicalDrivePublished l = drive("LogicalDrive000");
        EXPECT_EQ(l.status, s.status);
        EXPECT_EQ(l.condition, s.condition);
        EXPECT_EQ(l.rebuildingDisk, s.rebuildingRight ? right : 255);
        ASSERT_TRUE(record("Controller", "Controller001", &c));
        EXPECT_EQ(c.condition, s.condition);
        EXPECT_EQ(readRaidValue(kRaidIde, "MibStats")[1], s.condition);
    }

    // The stripe deleted: its value goes with the next publication; created again, it comes back.
    change("xideDriveDeleted", R"({"port": 1, "drive": 1})");
    ASSERT_EQ(control(5, nullptr), 0u);
    EXPECT_TRUE(readRaidValue(std::string(kRaidIde) + "\\LogicalDrive", "LogicalDrive001").empty());
    change("xideDriveCreated",
           R"({"port": 1, "drive": 3, "level": "raid0", "size": 20480000, "members": [{"device": 0}, {"device": 1}]})");
    change("xideSpareRemoved", R"({"port": 1, "device": 2})");
    ASSERT_EQ(control(5, nullptr), 0u);
    LogicalDrivePublished created = drive("LogicalDrive001");
    EXPECT_EQ(created.logicalDriveIndex, 3);
    EXPECT_STREQ(created.osDiskName, "Disk 4");
    EXPECT_EQ(DWORD(created.capacityMB), 20000u);
    EXPECT_TRUE(setOf(drive("LogicalDrive000").spareSet).empty()) << "the spare is gone";

    ASSERT_EQ(control(4, nullptr), 0u);
    EXPECT_EQ(driver->counters().malformed, 0u);
    std::vector<SimEvent> events = simEvents();
    EXPECT_TRUE(events.empty()) << events.size() << " events, the first " << std::hex << events[0].code;
}

}  // namespace
