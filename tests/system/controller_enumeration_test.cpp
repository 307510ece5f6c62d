// Controller enumeration: which ports become which controllers, paired how, on Windows 4, 5 and 6; and the
// identity a CSMI controller's configuration gives it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csmi_controller.h"
#include "dataset/record_lists.h"
#include "device/device_codes.h"
#include "device/storage_query_layout.h"
#include "discovery/controller_enumeration.h"
#include "discovery/csmi_controller_identity.h"
#include "platform/csmi_layout.h"
#include "system_fixture.h"

namespace {

// A storage-port adapter as "\\.\ScsiN:" answers the adapter property query; a CSMI controller behind it, when
// given, answers its miniport requests.
struct AdapterPort : SimDevice {
    BYTE busType = 0;
    std::shared_ptr<SimCsmiController> csmi;
    DWORD deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned) override {
        if (code == kIoctlStorageQueryProperty && outLength >= kStorageQueryBufferSize) {
            BYTE* reply = static_cast<BYTE*>(out);
            std::memset(reply, 0, outLength);
            storageWrite32(reply, kAdapterDescriptorSize, kStorageQueryBufferSize);
            reply[kAdapterDescriptorBusType] = busType;
            *returned = kStorageQueryBufferSize;
            return 0;
        }
        if (csmi) return csmi->deviceIoControl(code, in, inLength, out, outLength, returned);
        return ERROR_INVALID_FUNCTION;
    }
};

std::string portPath(int port) { return "\\\\.\\Scsi" + std::to_string(port) + ":"; }

struct PortSpec {
    int port;
    const char* driver;             // null: no Driver value
    DWORD ioAddress = 0;            // 0: no IOAddress value
    std::optional<BYTE> busType{};  // none: the port cannot be opened
};

struct Expected {
    DWORD kind;
    BYTE primary;
    BYTE secondary;
    BYTE index;
    const char* model;
};

constexpr DWORD kWin4 = 0x05650004;  // 4.0 build 1381
constexpr DWORD kWin5 = 0x0A280105;  // 5.1 build 2600
constexpr DWORD kWin6 = 0x1DB10106;  // 6.1 build 7601
constexpr BYTE kBusScsi = 1;
constexpr BYTE kBusRaid = 8;
const char kStandard[] = "Standard IDE Controller";
const char kAta100[] = "Velmar ATA/100 IDE Controller";
const char kUnknown[] = "Unknown IDE Controller";

class ControllerEnumerationTest : public SystemTest {
protected:
    void TearDown() override {
        releaseControllers(dataSet.controllers);
        SystemTest::TearDown();
    }
    void build(DWORD version, const std::vector<PortSpec>& ports) {
        machine.version = version;
        for (const PortSpec& p : ports) {
            SimPortEntry& entry = simAddPort(machine, p.port, p.driver);
            if (p.ioAddress != 0) simSetPortDword(entry, "IOAddress", p.ioAddress);
            if (p.busType) {
                auto adapter = std::make_shared<AdapterPort>();
                adapter->busType = *p.busType;
                simAddDevice(machine, portPath(p.port), adapter);
            }
        }
        ASSERT_EQ(simInstallMachine(&machine), 0u);
    }
    std::vector<Expected> enumerate() {
        EXPECT_EQ(enumerateControllers(&dataSet), 0u);
        std::vector<Expected> found;
        for (ControllerRecord* c = dataSet.controllers; c != nullptr; c = c->next)
            found.push_back({c->kind, c->primaryPort, c->secondaryPort, c->published.controllerIndex,
                             c->published.model});
        return found;
    }
    DataSet dataSet{};
};

struct PairingCase {
    const char* name;
    DWORD version;
    std::vector<PortSpec> ports;
    std::vector<Expected> controllers;
};

std::string describe(const std::vector<Expected>& list) {
    std::string text;
    for (const Expected& e : list)
        text += "{kind " + std::to_string(e.kind) + " ports " + std::to_string(e.primary) + "/" +
                std::to_string(e.secondary) + " index " + std::to_string(e.index) + " " + e.model + "} ";
    return text;
}

TEST_F(ControllerEnumerationTest, PairingAcrossWindowsVersions) {
    const PairingCase cases[] = {
        {"two Atapi channels, Windows 5", kWin5, {{0, "Atapi"}, {1, "Atapi"}}, {{1, 0, 1, 0, kStandard}}},
        {"Atapi, MegaIDE, Atapi, a port of no kind", kWin5,
         {{0, "Atapi"}, {1, "MegaIDE"}, {2, "Atapi"}, {3, "foo"}},
         {{1, 0, 255, 0, kStandard}, {3, 1, 255, 1, kUnknown}, {1, 2, 255, 2, kStandard}}},
        {"three rkv64xx ports", kWin5, {{4, "rkv64xx"}, {5, "rkv64xx"}, {6, "rkv64xx"}},
         {{2, 4, 5, 0, kAta100}, {2, 6, 255, 1, kAta100}}},
        {"rkv64xx pairs by kind on Windows 4 whatever the I/O base", kWin4,
         {{0, "rkv64xx", 0x1F0}, {1, "rkv64xx", 0x1F0}}, {{2, 0, 1, 0, kAta100}}},
        {"Windows 4, a lone secondary channel", kWin4, {{0, "Atapi", 0x170}}, {{1, 255, 0, 0, kStandard}}},
        {"Windows 4, 0x1F0 then 0x170", kWin4, {{0, "Atapi", 0x1F0}, {1, "Atapi", 0x170}},
         {{1, 0, 1, 0, kStandard}}},
        {"Windows 4, 0x1F0 on both", kWin4, {{0, "Atapi", 0x1F0}, {1, "Atapi", 0x1F0}},
         {{1, 0, 255, 0, kStandard}, {1, 1, 255, 1, kStandard}}},
        {"Windows 4, a pair then a lone secondary", kWin4,
         {{0, "Atapi", 0x1F0}, {1, "vlmatapi", 0x170}, {2, "Atapi", 0x170}},
         {{1, 0, 1, 0, kStandard}, {1, 255, 2, 1, kStandard}}},
        {"Windows 4, a secondary I/O base on another kind does not pair", kWin4,
         {{0, "Atapi", 0x1F0}, {1, "rkv64xx", 0x170}}, {{1, 0, 255, 0, kStandard}, {2, 1, 255, 1, kAta100}}},
        {"Windows 5 pairs by kind whatever the I/O base", kWin5, {{0, "Atapi", 0x170}, {1, "Atapi", 0x1F0}},
         {{1, 0, 1, 0, kStandard}}},
        {"Windows 5 asks no adapter: a SATA adapter run by Atapi is a channel", kWin5,
         {{0, "Atapi", 0, kBusTypeSata}, {1, "Atapi", 0, kBusTypeSata}}, {{1, 0, 1, 0, kStandard}}},
        {"Windows 6, channels reporting BusTypeAta are adapters", kWin6,
         {{0, "Atapi", 0, kBusTypeAta}, {1, "Atapi", 0, kBusTypeAta}},
         {{6, 0, 255, 0, kStandard}, {6, 1, 255, 1, kStandard}}},
        {"Windows 6, channels reporting another bus type pair", kWin6,
         {{0, "Atapi", 0, kBusScsi}, {1, "Atapi", 0, kBusRaid}}, {{1, 0, 1, 0, kStandard}}},
        {"Windows 6, channels that cannot be asked pair by driver", kWin6, {{0, "Atapi"}, {1, "Atapi"}},
         {{1, 0, 1, 0, kStandard}}},
        {"Windows 6, a channel next to a SATA adapter stays alone", kWin6,
         {{0, "Atapi", 0, kBusScsi}, {1, "Atapi", 0, kBusTypeSata}},
         {{1, 0, 255, 0, kStandard}, {6, 1, 255, 1, kStandard}}},
        {"Windows 6, SATA bus type beats the MegaIDE driver", kWin6, {{3, "MegaIDE", 0, kBusTypeSata}},
         {{6, 3, 255, 0, kStandard}}},
        {"Windows 6, an adapter without a driver value", kWin6, {{2, nullptr, 0, kBusTypeAta}},
         {{6, 2, 255, 0, kStandard}}},
        {"a gap keeps two channels apart", kWin5, {{0, "Atapi"}, {2, "Atapi"}},
         {{1, 0, 255, 0, kStandard}, {1, 2, 255, 1, kStandard}}},
        {"a port without a Driver value keeps two channels apart", kWin5, {{0, "Atapi"}, {1, nullptr}, {2, "Atapi"}},
         {{1, 0, 255, 0, kStandard}, {1, 2, 255, 1, kStandard}}},
        {"the last managed port pairs with port 64", kWin5, {{63, "Atapi"}, {64, "Atapi"}},
         {{1, 63, 64, 0, kStandard}}},
        {"port 64 alone is never looked at", kWin5, {{64, "Atapi"}, {70, "rkv64xx"}}, {}},
        {"no port with a kind", kWin6, {{0, "storahci", 0, kBusRaid}, {1, "iaStor"}}, {}},
        {"no port at all", kWin6, {}, {}},
    };
    for (const PairingCase& c : cases) {
        SCOPED_TRACE(c.name);
        releaseControllers(dataSet.controllers);
        dataSet = DataSet{};
        machine.hardwareMap.clear();
        machine.devices.clear();
        build(c.version, c.ports);
        std::vector<Expected> found = enumerate();
        EXPECT_EQ(describe(found), describe(c.controllers));
        for (ControllerRecord* k = dataSet.controllers; k != nullptr; k = k->next) {
            EXPECT_EQ(k->published.condition, kConditionOther);
            EXPECT_EQ(k->published.pciSlot, kUnknown32);
            EXPECT_EQ(k->controllerHandle, nullptr);
        }
    }
}

TEST_F(ControllerEnumerationTest, FailedAllocationKeepsTheControllersAlreadyListed) {
    build(kWin5, {{0, "Atapi"}, {2, "rkv64xx"}, {4, "MegaIDE"}});
    // The walk allocates nothing but records here: the second record is the one that fails.
    vlw32FailAllocation(2);
    DWORD result = enumerateControllers(&dataSet);
    vlw32FailAllocation(0);
    EXPECT_NE(result, 0u);
    ASSERT_NE(dataSet.controllers, nullptr);
    EXPECT_EQ(dataSet.controllers->primaryPort, 0);
    EXPECT_EQ(dataSet.controllers->next, nullptr);
}

// CSMI identity ---------------------------------------------------------------------------------------------

struct CsmiIdentityCase {
    const char* name;
    std::function<void(SimCsmiDescription&)> configure;
    DWORD result;
    const char* model;
    std::string firmware;
    std::string serial;
    DWORD pciSlot;
};

TEST_F(ControllerEnumerationTest, CsmiIdentityRules) {
    const std::string serial80(80, 'S');
    const CsmiIdentityCase cases[] = {
        {"QX board on PCI with a known slot",
         [](SimCsmiDescription& d) {
             d.config.boardId = kCsmiBoardQx6Port;
             d.config.revision = {5, 2, 7, 1};
             d.config.serialNumber = "QX0042";
             d.config.pciBus = 0, d.config.pciDevice = 31, d.config.pciFunction = 2;
         },
         0, "QX 6-Port SATA RAID Controller", "5.2.1.7", "QX0042", 6},
        {"another board keeps the default model but is identified",
         [](SimCsmiDescription& d) {
             d.config.boardId = 0x12345678;
             d.config.revision = {1, 0, 3, 2};
             d.config.serialNumber = "SN-1";
             d.config.pciBus = 0, d.config.pciDevice = 31, d.config.pciFunction = 2;
         },
         0, kUnknown, "1.0.2.3", "SN-1", 6},
        {"a bus type other than PCI leaves the slot unknown",
         [](SimCsmiDescription& d) {
             d.config.boardId = kCsmiBoardQx6Port;
             d.config.ioBusType = 1;
             d.config.pciBus = 0, d.config.pciDevice = 31, d.config.pciFunction = 2;
         },
         0, "QX 6-Port SATA RAID Controller", "0.0.0.0", "", kUnknown32},
        {"a PCI function the support library does not know leaves the slot unknown",
         [](SimCsmiDescription& d) { d.config.pciBus = 3; }, 0, kUnknown, "0.0.0.0", "", kUnknown32},
        {"revisions longer than 16 characters are cut at 16",
         [](SimCsmiDescription& d) { d.config.revision = {65535, 65535, 65535, 65535}; }, 0, kUnknown,
         "65535.65535.6553", "", kUnknown32},
        {"exactly 16 characters fit",
         [](SimCsmiDescription& d) { d.config.revision = {1000, 2000, 3000, 40}; }, 0, kUnknown, "1000.2000.40.300",
         "", kUnknown32},
        {"a serial number of 81 characters without terminator keeps 80",
         [&](SimCsmiDescription& d) { d.config.serialNumber = serial80 + "X"; }, 0, kUnknown, "0.0.0.0", serial80,
         kUnknown32},
        {"a serial number of 80 characters is kept whole",
         [&](SimCsmiDescription& d) { d.config.serialNumber = serial80; }, 0, kUnknown, "0.0.0.0", serial80,
         kUnknown32},
        {"configuration failing with a Windows error",
         [](SimCsmiDescription& d) {
             d.config.boardId = kCsmiBoardQx6Port;
             d.failures[kCsmiGetCntlrConfig] = {31, 0};
         },
         31, kUnknown, "", "", kUnknown32},
        {"configuration failing with a CSMI return code",
         [](SimCsmiDescription& d) {
             d.config.boardId = kCsmiBoardQx6Port;
             d.failures[kCsmiGetCntlrConfig] = {0, 1};
         },
         1, kUnknown, "", "", kUnknown32},
    };
    machine.pciSlots[(0u << 16) | (31u << 8) | 2u] = 6;
    for (const CsmiIdentityCase& c : cases) {
        SCOPED_TRACE(c.name);
        machine.hardwareMap.clear();
        machine.devices.clear();
        SimCsmiDescription description;
        c.configure(description);
        auto model = simAddCsmiController(machine, 5, description, "iaStor");
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        ControllerRecord* controller = nullptr;
        ASSERT_EQ(createController(&controller), 0u);
        EXPECT_EQ(identifyCsmiController(5, controller), c.result);
        ASSERT_NE(controller->controllerHandle, nullptr) << "the handle stays open whatever the configuration gave";
        EXPECT_EQ(controller->controllerHandle->phyIndex, kPhyControllerOwn);
        EXPECT_EQ(controller->controllerHandle->kind, kKindCsmiRaid);
        const ControllerPublished& p = controller->published;
        EXPECT_STREQ(p.model, c.model);
        EXPECT_EQ(std::string(p.firmwareVersion, strnlen(p.firmwareVersion, sizeof p.firmwareVersion)), c.firmware);
        EXPECT_EQ(p.firmwareVersion[sizeof p.firmwareVersion - 1], 0);
        EXPECT_EQ(std::string(p.serialNumber, strnlen(p.serialNumber, sizeof p.serialNumber)), c.serial);
        EXPECT_EQ(p.serialNumber[sizeof p.serialNumber - 1], 0);
        EXPECT_EQ(p.pciSlot, c.pciSlot);
        EXPECT_EQ(model->counters().malformed, 0u);
        releaseControllers(controller);
    }
}

TEST_F(ControllerEnumerationTest, CsmiControllerThatCannotBeOpenedHasNoHandle) {
    build(kWin6, {});
    ControllerRecord* controller = nullptr;
    ASSERT_EQ(createController(&controller), 0u);
    EXPECT_EQ(identifyCsmiController(9, controller), 2u) << "no device behind \\\\.\\Scsi9:";
    EXPECT_EQ(controller->controllerHandle, nullptr);
    EXPECT_STREQ(controller->published.model, kUnknown);
    EXPECT_EQ(controller->published.pciSlot, kUnknown32);
    releaseControllers(controller);
}

// The machine of the device-access issue: two Atapi channels and an rkv64xx pair whose adapters report neither
// ATA nor SATA, a storage-port adapter reporting BusTypeSata, a CSMI controller reporting BusTypeRAID.
struct VersionCase {
    DWORD version;
    std::vector<Expected> controllers;
};

TEST_F(ControllerEnumerationTest, IssueMachineOnWindows6To4) {
    const char kQx[] = "QX 6-Port SATA RAID Controller";
    const VersionCase cases[] = {
        {kWin6, {{1, 0, 1, 0, kStandard}, {2, 2, 3, 1, kAta100}, {6, 4, 255, 2, kStandard}, {5, 5, 255, 3, kQx}}},
        {kWin5, {{1, 0, 1, 0, kStandard}, {2, 2, 3, 1, kAta100}, {5, 5, 255, 2, kQx}}},
        {kWin4, {{1, 0, 1, 0, kStandard}, {2, 2, 3, 1, kAta100}, {5, 5, 255, 2, kQx}}},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.version & 0xFF);
        releaseControllers(dataSet.controllers);
        dataSet = DataSet{};
        machine.hardwareMap.clear();
        machine.devices.clear();
        machine.pciSlots.clear();
        machine.pciSlots[(0u << 16) | (31u << 8) | 2u] = 6;
        SimCsmiDescription description;
        description.config.boardId = kCsmiBoardQx6Port;
        description.config.revision = {5, 2, 7, 1};
        description.config.serialNumber = "QX0042";
        description.config.pciDevice = 31;
        description.config.pciFunction = 2;
        auto csmi = simAddCsmiController(machine, 5, description, "iaStor");
        auto csmiPort = std::make_shared<AdapterPort>();
        csmiPort->busType = kBusRaid;
        csmiPort->csmi = csmi;
        simAddDevice(machine, portPath(5), csmiPort);
        build(c.version, {{0, "Atapi", 0x1F0, kBusScsi},
                          {1, "Atapi", 0x170, kBusScsi},
                          {2, "rkv64xx", 0, kBusRaid},
                          {3, "rkv64xx", 0, kBusRaid},
                          {4, "storahci", 0, kBusTypeSata}});
        EXPECT_EQ(describe(enumerate()), describe(c.controllers));
        ControllerRecord* last = dataSet.controllers;
        while (last != nullptr && last->next != nullptr) last = last->next;
        ASSERT_NE(last, nullptr);
        EXPECT_STREQ(last->published.firmwareVersion, "5.2.1.7");
        EXPECT_STREQ(last->published.serialNumber, "QX0042");
        EXPECT_EQ(last->published.pciSlot, 6u);
        ASSERT_NE(last->controllerHandle, nullptr);
        EXPECT_EQ(csmi->counters().malformed, 0u);
    }
}

}  // namespace
