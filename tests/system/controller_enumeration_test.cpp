// Controller enumeration: which ports become which controllers, paired how, on Windows 4, 5 and 6; and the
// identity a CSMI controller's configuration gives it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "csmi/csmi_controller.h"
#include "dataset/record_lists.h"
#include "device/device_access.h"
#include "device/device_codes.h"
#include "device/storage_query_layout.h"
#include "discovery/controller_enumeration.h"
#include "discovery/csmi_controller_identity.h"
#include "enumeration_cases.h"
#include "platform/csmi_layout.h"
#include "system_fixture.h"

namespace {

using namespace enumeration_cases;

class ControllerEnumerationTest : public SystemTest {
protected:
    void TearDown() override {
        releaseControllers(dataSet.controllers);
        if (loaded) simUninstallMachine();
        SystemTest::TearDown();
    }
    void build(DWORD version, const std::vector<PortSpec>& ports) {
        addPorts(machine, version, ports);
        ASSERT_EQ(simInstallMachine(&machine), 0u);
    }
    void reset() {
        releaseControllers(dataSet.controllers);
        dataSet = DataSet{};
        machine.hardwareMap.clear();
        machine.devices.clear();
    }
    DataSet dataSet{};
    std::unique_ptr<SimMachine> loaded;
};

TEST_F(ControllerEnumerationTest, PairingAcrossWindowsVersions) {
    for (const PairingCase& c : pairingCases()) {
        SCOPED_TRACE(c.name);
        reset();
        build(c.version, c.ports);
        EXPECT_EQ(enumerateControllers(&dataSet), 0u);
        EXPECT_EQ(describe(listed(dataSet)), describe(c.controllers));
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
         [](SimCsmiDescription& d) {
             d.config.revision = {65535, 65535, 65535, 65535};
         },
         0, kUnknown, "65535.65535.6553", "", kUnknown32},
        {"exactly 16 characters fit",
         [](SimCsmiDescription& d) {
             d.config.revision = {1000, 2000, 3000, 40};
         },
         0, kUnknown, "1000.2000.40.300", "", kUnknown32},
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

TEST_F(ControllerEnumerationTest, ControllerKindsMachineOnWindows6To4) {
    for (const VersionCase& c : controllerKindsMachine()) {
        SCOPED_TRACE(c.version & 0xFF);
        releaseControllers(dataSet.controllers);
        dataSet = DataSet{};
        std::string error;
        loaded = loadMachine("controller-kinds.json", c.version, error);
        ASSERT_NE(loaded, nullptr) << error;
        ASSERT_EQ(simInstallMachine(loaded.get()), 0u);
        for (DWORD port = 0; port < c.kinds.size(); ++port) EXPECT_EQ(resolveKind(port), c.kinds[port]) << port;
        EXPECT_EQ(enumerateControllers(&dataSet), 0u);
        EXPECT_EQ(describe(listed(dataSet)), describe(c.controllers));
        expectControllerKindsCsmiIdentity(dataSet);
    }
}

}  // namespace
