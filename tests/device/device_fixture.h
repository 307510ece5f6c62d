// A small fixture for the device tables, the same on both builds: a machine built in code, installed for the
// test and uninstalled after it. On the windows build the program's device and version imports were pointed at
// the machine before the tests ran (core_test_main.cpp).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ata/ata_disk_model.h"
#include "csmi/csmi_controller.h"
#include "drive/physical_drive_model.h"
#include "machine/sim_os.h"
#include "scsi/scsi_port_model.h"

class DeviceTest : public ::testing::Test {
protected:
    SimMachine machine;

    void TearDown() override { simUninstallMachine(); }

    void install() { ASSERT_EQ(simInstallMachine(&machine), 0u); }

    void setWindowsMajor(unsigned major) { machine.version = major | (0u << 8) | (2600u << 16); }

    // A port with its hardware-map entry ("Driver" as REG_SZ, or none) and, when busType >= 0, a port device
    // answering that bus type (-2: a port device whose query fails; -1: no port device at all).
    std::shared_ptr<SimScsiPort> addPort(int port, const char* driver, int busType = -1) {
        simAddPort(machine, port, driver);
        if (busType == -1) return nullptr;
        SimScsiPortDescription d;
        if (busType >= 0) d.busType = uint8_t(busType);
        return simAddScsiPort(machine, port, d);
    }

    std::shared_ptr<SimPhysicalDrive> addDrive(unsigned number, uint8_t port, uint8_t target,
                                               std::shared_ptr<SimAtaDisk> disk) {
        SimPhysicalDriveDescription d;
        d.port = port;
        d.targetId = target;
        d.disk = std::move(disk);
        return simAddPhysicalDrive(machine, number, d);
    }

    unsigned opens(const std::string& path) {
        std::lock_guard<std::mutex> guard(machine.countsLock);
        auto found = machine.opens.find(simUpperPath(path));
        return found == machine.opens.end() ? 0 : found->second;
    }
    unsigned closes(const std::string& path) {
        std::lock_guard<std::mutex> guard(machine.countsLock);
        auto found = machine.closes.find(simUpperPath(path));
        return found == machine.closes.end() ? 0 : found->second;
    }
    unsigned requests(const std::string& path, DWORD code) {
        std::lock_guard<std::mutex> guard(machine.countsLock);
        auto device = machine.deviceRequests.find(simUpperPath(path));
        if (device == machine.deviceRequests.end()) return 0;
        auto found = device->second.find(code);
        return found == device->second.end() ? 0 : found->second;
    }
    unsigned requests(DWORD code) {
        std::lock_guard<std::mutex> guard(machine.countsLock);
        auto found = machine.requests.find(code);
        return found == machine.requests.end() ? 0 : found->second;
    }
};

// A CSMI controller that answers as its RAID driver does: GET_DRIVER_INFO, and BusTypeRAID to the adapter query.
inline SimCsmiDescription csmiRaidController() {
    SimCsmiDescription d;
    d.adapterBusType = 8;
    return d;
}
