// Controller kinds and enumeration under Wine: the system code reads Wine's registry, where the machine's hardware
// map is written, and reaches the machine's ports through the program's patched imports. The same cases and
// machine file as the native tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../system/enumeration_cases.h"
#include "dataset/record_lists.h"
#include "device/device_access.h"
#include "discovery/controller_enumeration.h"
#include "machine/sim_os.h"

namespace {

using namespace enumeration_cases;

class WineEnumerationTest : public ::testing::Test {
protected:
    void TearDown() override {
        releaseControllers(dataSet.controllers);
        simUninstallMachine();
    }
    void install(SimMachine* machine) {
        simUninstallMachine();
        ASSERT_EQ(simInstallMachine(machine), 0u);
    }
    DataSet dataSet{};
};

TEST_F(WineEnumerationTest, PairingAcrossWindowsVersions) {
    for (const PairingCase& c : pairingCases()) {
        SCOPED_TRACE(c.name);
        releaseControllers(dataSet.controllers);
        dataSet = DataSet{};
        auto machine = std::make_unique<SimMachine>();
        addPorts(*machine, c.version, c.ports);
        install(machine.get());
        EXPECT_EQ(GetVersion(), c.version) << "the program's GetVersion reaches the machine";
        EXPECT_EQ(enumerateControllers(&dataSet), 0u);
        EXPECT_EQ(describe(listed(dataSet)), describe(c.controllers));
        simUninstallMachine();
    }
}

TEST_F(WineEnumerationTest, ControllerKindsMachineOnWindows6To4) {
    for (const VersionCase& c : controllerKindsMachine()) {
        SCOPED_TRACE(c.version & 0xFF);
        releaseControllers(dataSet.controllers);
        dataSet = DataSet{};
        std::string error;
        std::unique_ptr<SimMachine> machine = loadMachine("controller-kinds.json", c.version, error);
        ASSERT_NE(machine, nullptr) << error;
        install(machine.get());
        for (DWORD port = 0; port < c.kinds.size(); ++port) EXPECT_EQ(resolveKind(port), c.kinds[port]) << port;
        EXPECT_EQ(enumerateControllers(&dataSet), 0u);
        EXPECT_EQ(describe(listed(dataSet)), describe(c.controllers));
        expectControllerKindsCsmiIdentity(dataSet);
        releaseControllers(dataSet.controllers);
        dataSet = DataSet{};
        simUninstallMachine();
    }
}

}  // namespace
