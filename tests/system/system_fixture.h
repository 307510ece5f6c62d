// Common ground for the native tests of the sub-service: an empty registry, an empty simulated machine, and the
// events reported through the simulated support library.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dataset/records.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "vlwin32.h"
#include "vlwin32_test.h"

struct SubServiceContext;

// The published data set's key under HKLM.
inline constexpr char kIde[] = "SYSTEM\\VelmarStorage\\Ide";
inline constexpr char kController[] = "SYSTEM\\VelmarStorage\\Ide\\Controller";
// The disk indexes of a published member or spare set: its count, then the indexes.
inline std::vector<unsigned> setOf(const BYTE* set) { return std::vector<unsigned>(set + 1, set + 1 + set[0]); }

class SystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlw32ResetRegistry();
        simClearEvents();
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        simClearEvents();
    }
    void TearDown() override {
        vlw32FailAllocation(0);
        vlw32FailRegistryCallNamed(nullptr, nullptr, 0);
        simUninstallMachine();
    }

    // Events reported since the last call, as "code text number" lines.
    static std::vector<std::string> takeEvents();

    SimMachine machine;
};

std::string eventLine(DWORD code, const char* text, DWORD number);

// The bytes of a value under HKLM, or an empty vector with *result set to the registry error.
std::vector<BYTE> readValue(const char* keyPath, const char* valueName, LONG* result = nullptr);
// Value names of a key under HKLM, sorted; empty when the key is missing.
std::vector<std::string> valueNames(const char* keyPath);
bool keyExists(const char* keyPath);

// Stops a worker a test launched (unless it ended already) and releases what it held: its thread, its events,
// its data set.
void endWorker(SubServiceContext* context);

// Records for building a DataSet by hand; they go through the system's own creators and list operations.
ControllerRecord* addController(DataSet* dataSet, BYTE index, DWORD kind = kKindStandardIde);
AtaDiskRecord* addDisk(ControllerRecord* controller);
AtapiDeviceRecord* addAtapiDevice(ControllerRecord* controller, BYTE deviceIndex);
LogicalDriveRecord* addLogicalDrive(ControllerRecord* controller, BYTE driveIndex);
