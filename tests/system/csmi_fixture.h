// A CSMI controller on a simulated machine with disks on chosen phys, discovered the way start-up finds them, and
// the script changes of the simulator applied to it as a machine file's script would.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ata/ata_disk_model.h"
#include "csmi/csmi_controller.h"
#include "dataset/key_table.h"
#include "dataset/publish.h"
#include "dataset/record_lists.h"
#include "discovery/controller_enumeration.h"
#include "discovery/disk_discovery.h"
#include "drive/physical_drive_model.h"
#include "machine/machine_change.h"
#include "platform/csmi_layout.h"
#include "system_fixture.h"

inline std::shared_ptr<SimAtaDisk> csmiSerialDisk(const std::string& serial) {
    SimAtaDiskDescription d;
    d.identity.serial = serial;
    d.identity.serialTransport = true;
    d.identity.sataSpeeds = 0x6;
    d.identity.sectors48 = 976773168;
    return std::make_shared<SimAtaDisk>(d);
}

class CsmiTest : public SystemTest {
protected:
    void TearDown() override {
        releaseControllers(dataSet.controllers);
        SystemTest::TearDown();
    }

    // A controller on `port` with `phys` phys; the phys listed in withDisks hold a disk whose serial number is
    // "P<port>D<phy>", also its name among the machine's ataDisks. A physical drive on the port leads discovery to
    // the controller.
    std::shared_ptr<SimCsmiController> addCsmi(int port, unsigned phys, const std::vector<unsigned>& withDisks,
                                               unsigned driveNumber = 0) {
        SimCsmiDescription d;
        for (unsigned i = 0; i < phys; ++i) {
            SimCsmiPhy phy;
            phy.portIdentifier = uint8_t(i);
            for (unsigned with : withDisks) {
                if (with != i) continue;
                phy.deviceType = kCsmiDeviceEnd;
                phy.targetProtocols = kCsmiProtocolSata;
                auto disk = csmiSerialDisk(serialOf(port, i));
                machine.ataDisks[serialOf(port, i)] = disk;
                phy.ata = simAtaDiskStpResponder(disk);
            }
            d.phys.push_back(phy);
        }
        auto controller = simAddCsmiController(machine, port, d, "iaStor");
        SimPhysicalDriveDescription volume;
        volume.port = uint8_t(port);
        simAddPhysicalDrive(machine, driveNumber, volume);
        return controller;
    }
    static std::string serialOf(int port, unsigned phy) {
        return "P" + std::to_string(port) + "D" + std::to_string(phy);
    }

    void discover(DataSet* into = nullptr) {
        if (into == nullptr) into = &dataSet;
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        ASSERT_EQ(resetKeyTree(), 0u);
        ASSERT_EQ(enumerateControllers(into), 0u);
        ASSERT_EQ(discoverAtaDisks(into), 0u);
        simClearEvents();
    }

    // Applies a script change by its name, as the script runner does.
    void change(const char* name, const nlohmann::json& given) {
        // Through text, as a script file gives them: JSON numbers written without a sign read as unsigned.
        const nlohmann::json arguments = nlohmann::json::parse(given.dump());
        const SimMachineChange* c = simFindMachineChange(name);
        ASSERT_NE(c, nullptr) << name;
        std::string error;
        ASSERT_TRUE(c->check(arguments, machine, "test", error)) << error;
        ASSERT_TRUE(c->apply(arguments, machine, error)) << error;
    }

    ControllerRecord* controllerAt(unsigned position) {
        ControllerRecord* c = dataSet.controllers;
        while (c != nullptr && position-- > 0) c = c->next;
        return c;
    }
    static std::vector<AtaDiskRecord*> disksOf(const ControllerRecord* c) {
        std::vector<AtaDiskRecord*> list;
        for (AtaDiskRecord* d = c ? c->disks : nullptr; d != nullptr; d = d->next) list.push_back(d);
        return list;
    }
    static std::vector<LogicalDriveRecord*> drivesOf(const ControllerRecord* c) {
        std::vector<LogicalDriveRecord*> list;
        for (LogicalDriveRecord* l = c ? c->logicalDrives : nullptr; l != nullptr; l = l->next) list.push_back(l);
        return list;
    }
    static AtaDiskRecord* diskWithSerial(const ControllerRecord* c, const std::string& serial) {
        for (AtaDiskRecord* d : disksOf(c))
            if (serial == d->published.serialNumber) return d;
        return nullptr;
    }

    static std::string ataDiskKey() { return std::string("SYSTEM\\") + keyPath(kSlotAtaDisk); }
    // A value of our own in the AtaDisk key: it is gone exactly when the key was emptied since.
    static void markAtaDiskKey() {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, ataDiskKey().c_str(), &key), ERROR_SUCCESS);
        BYTE b = 1;
        ASSERT_EQ(RegSetValueExA(key, "Mark", 0, REG_BINARY, &b, 1), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    // True when the key was emptied since the last mark; marks it again.
    static bool ataDiskKeyWasReset() {
        std::vector<std::string> names = valueNames(ataDiskKey().c_str());
        bool reset = std::find(names.begin(), names.end(), "Mark") == names.end();
        EXPECT_TRUE(keyExists(ataDiskKey().c_str())) << "a reset recreates the key";
        markAtaDiskKey();
        return reset;
    }

    DataSet dataSet{};
};
