// The test host under Wine: a probe DLL with the product's imports is patched, and its device, version and
// support-library calls reach the machine while everything else (files, registry, events) stays Wine's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../common/echo_device.h"
#include "machine/host_win.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "machine/subservice_loader.h"

namespace {

const char kProbeDll[] = "vlmide_host_probe.dll";
const DWORD kEcho = 0x0022E004;
const DWORD kRefuse = 0x0022E008;
const ULONG kNtEcho = 0x0004100C;

struct Probe {
    HMODULE module = nullptr;
    HANDLE (*open)(const char*, DWORD*);
    HANDLE (*createFile)(const char*);
    BOOL (*ioctl)(HANDLE, DWORD, void*, DWORD, void*, DWORD, DWORD*, DWORD*);
    NTSTATUS (*ntIoctl)(HANDLE, ULONG, void*, ULONG, void*, ULONG, IO_STATUS_BLOCK*);
    BOOL (*close)(HANDLE);
    DWORD (*version)();
    LONG (*registryWrite)(const char*, const char*, DWORD);
    DWORD (*report)(DWORD, const char*, DWORD);
    DWORD (*readPhysMem)(DWORD, DWORD, void*);
    DWORD (*slot)(BYTE, BYTE, BYTE, DWORD*);
};

template <typename Fn>
void bind(HMODULE module, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    ASSERT_NE(*fn, nullptr) << name;
}

class HostTest : public ::testing::Test {
protected:
    static Probe probe;
    static unsigned patched;
    static DWORD unpatchedVersion;

    static void SetUpTestSuite() {
        probe.module = LoadLibraryA(kProbeDll);
        ASSERT_NE(probe.module, nullptr) << GetLastError();
        // Read before patching: what the probe's GetVersion gives when it reaches Wine.
        bind(probe.module, "ProbeVersion", &probe.version);
        unpatchedVersion = probe.version();
        ASSERT_EQ(hostPatchModule(probe.module, &patched), 0u);
        bind(probe.module, "ProbeOpen", &probe.open);
        bind(probe.module, "ProbeCreateFile", &probe.createFile);
        bind(probe.module, "ProbeIoctl", &probe.ioctl);
        bind(probe.module, "ProbeNtIoctl", &probe.ntIoctl);
        bind(probe.module, "ProbeClose", &probe.close);
        bind(probe.module, "ProbeRegistryWrite", &probe.registryWrite);
        bind(probe.module, "ProbeReport", &probe.report);
        bind(probe.module, "ProbeReadPhysMem", &probe.readPhysMem);
        bind(probe.module, "ProbeSlot", &probe.slot);
    }

    void TearDown() override {
        simUninstallMachine();
        simClearEvents();
    }
};

Probe HostTest::probe;
unsigned HostTest::patched = 0;
DWORD HostTest::unpatchedVersion = 0;

TEST_F(HostTest, PatchesEveryDeviceVersionAndSupportImportOfTheModule) {
    // CreateFileA, DeviceIoControl, CloseHandle, GetVersion, NtDeviceIoControlFile and the three of vlstrutl.
    EXPECT_EQ(patched, 8u);
    // The probe's registry and last-error imports are left alone: patching again finds the same eight.
    unsigned again = 0;
    EXPECT_EQ(hostPatchModule(probe.module, &again), 0u);
    EXPECT_EQ(again, 8u);
    EXPECT_EQ(hostPatchImport(probe.module, "kernel32.DLL", "NoSuchImport", nullptr, nullptr),
              DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(HostTest, VersionComesFromTheMachineOnlyWhileOneIsInstalled) {
    EXPECT_EQ(probe.version(), unpatchedVersion);
    SimMachine machine;
    machine.version = 0x0ABC0205u;
    ASSERT_NE(machine.version, unpatchedVersion);
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    EXPECT_EQ(probe.version(), 0x0ABC0205u);
    EXPECT_EQ(GetVersion(), unpatchedVersion) << "the test program itself is not patched";
    simUninstallMachine();
    EXPECT_EQ(probe.version(), unpatchedVersion);
}

TEST_F(HostTest, DevicePathsReachTheMachineModels) {
    SimMachine machine;
    auto drive = std::make_shared<EchoDevice>(kRefuse, kNtEcho, 0x42);
    auto locked = std::make_shared<EchoDevice>(kRefuse, kNtEcho, 0x42);
    locked->openError = ERROR_ACCESS_DENIED;
    simAddDevice(machine, "\\\\.\\PhysicalDrive0", drive);
    simAddDevice(machine, "\\\\.\\Scsi1:", locked);
    ASSERT_EQ(simInstallMachine(&machine), 0u);

    struct {
        const char* path;
        DWORD error;
    } refused[] = {{"\\\\.\\PhysicalDrive1", ERROR_FILE_NOT_FOUND},
                   {"\\\\.\\Scsi0:", ERROR_FILE_NOT_FOUND},
                   {"\\\\.\\scsi1:", ERROR_ACCESS_DENIED}};
    for (const auto& row : refused) {
        DWORD error = 0;
        EXPECT_EQ(probe.open(row.path, &error), INVALID_HANDLE_VALUE) << row.path;
        EXPECT_EQ(error, row.error) << row.path;
    }

    DWORD error = 0;
    HANDLE handle = probe.open("\\\\.\\physicaldrive0", &error);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE) << error;
    BYTE in[4] = {1, 2, 3, 4}, out[8] = {};
    DWORD returned = 0;
    EXPECT_TRUE(probe.ioctl(handle, kEcho, in, sizeof in, out, sizeof out, &returned, &error));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(0, std::memcmp(out, "\4\3\2\1", 4));
    EXPECT_FALSE(probe.ioctl(handle, kRefuse, in, sizeof in, out, sizeof out, &returned, &error));
    EXPECT_EQ(error, DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(returned, 3u);

    IO_STATUS_BLOCK status = {};
    EXPECT_EQ(probe.ntIoctl(handle, kNtEcho, nullptr, 0, out, sizeof out, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_EQ(status.Information, 0x42u);
    EXPECT_EQ(probe.ntIoctl(handle, kNtEcho + 4, nullptr, 0, out, sizeof out, &status),
              NTSTATUS(STATUS_INVALID_DEVICE_REQUEST));

    EXPECT_TRUE(probe.close(handle));
    // Forgotten by the machine, the value is no handle of Wine's either.
    EXPECT_FALSE(probe.close(handle));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    std::lock_guard<std::mutex> guard(machine.countsLock);
    EXPECT_EQ(machine.opens["\\\\.\\PHYSICALDRIVE0"], 1u);
    EXPECT_EQ(machine.opens["\\\\.\\PHYSICALDRIVE1"], 1u);
    EXPECT_EQ(machine.opens["\\\\.\\SCSI1:"], 1u);
    EXPECT_EQ(machine.requests[kEcho], 1u);
    EXPECT_EQ(machine.requests[kRefuse], 1u);
    EXPECT_EQ(machine.requests[kNtEcho], 1u);
}

TEST_F(HostTest, FilesHandlesAndRegistryStayWines) {
    SimMachine machine;
    ASSERT_EQ(simInstallMachine(&machine), 0u);

    const char file[] = "host_probe_file.tmp";
    HANDLE handle = probe.createFile(file);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(probe.close(handle));
    EXPECT_NE(GetFileAttributesA(file), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(DeleteFileA(file));

    // A kernel object of Wine's passed to the patched CloseHandle is really closed.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(probe.close(event));
    EXPECT_FALSE(CloseHandle(event));

    ASSERT_EQ(probe.registryWrite("Software\\VlmideHostTest", "Probe", 0x1234), ERROR_SUCCESS);
    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\VlmideHostTest", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD value = 0, size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueExA(key, "Probe", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(value, 0x1234u);
    RegCloseKey(key);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\VlmideHostTest");

    std::lock_guard<std::mutex> guard(machine.countsLock);
    EXPECT_TRUE(machine.opens.empty()) << "a file path is not a device path";
}

TEST_F(HostTest, SupportLibraryImportsReachTheSimulatedLibrary) {
    std::string error;
    auto machine = simLoadMachineText(R"({"physicalMemory": [{"address": 786432, "hex": "55 AA 40 E9"}],
                                          "pciSlots": [{"bus": 0, "device": 31, "function": 2, "slot": 6}]})",
                                      "", error);
    ASSERT_TRUE(machine) << error;
    ASSERT_EQ(simInstallMachine(machine.get()), 0u);

    probe.report(0x84350E03u, "VLMIDE", 2);
    probe.report(0x84350E0Bu, nullptr, 8);
    auto events = simEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].code, 0x84350E03u);
    EXPECT_TRUE(events[0].hasText);
    EXPECT_EQ(events[0].text, "VLMIDE");
    EXPECT_EQ(events[0].number, 2u);
    EXPECT_EQ(events[1].code, 0x84350E0Bu);
    EXPECT_FALSE(events[1].hasText);
    EXPECT_EQ(events[1].number, 8u);

    BYTE rom[4] = {};
    EXPECT_EQ(probe.readPhysMem(0xC0000, 4, rom), 0u);
    EXPECT_EQ(0, std::memcmp(rom, "\x55\xAA\x40\xE9", 4));
    EXPECT_NE(probe.readPhysMem(0xC0001, 4, rom), 0u);

    DWORD slot = 0xFFFFFFFFu;
    probe.slot(0, 31, 2, &slot);
    EXPECT_EQ(slot, 6u);
    slot = 0xFFFFFFFFu;
    probe.slot(0, 31, 1, &slot);
    EXPECT_EQ(slot, 0xFFFFFFFFu);
}

std::string readDriver(const char* port, DWORD* type) {
    std::string path = std::string("Hardware\\DeviceMap\\Scsi\\") + port;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
    char data[64] = {};
    DWORD size = sizeof data;
    LONG result = RegQueryValueExA(key, "Driver", nullptr, type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? std::string(data, size) : "<no value>";
}

TEST_F(HostTest, HardwareMapReplacesThePortsWineMade) {
    // Stand-ins for what Wine builds from the host: a port with a subtree, and a key that is no port.
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                              "Hardware\\DeviceMap\\Scsi\\Scsi Port 7\\Scsi Bus 0\\Target Id 0\\Logical Unit Id 0", 0,
                              nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "Identifier", 0, REG_SZ, reinterpret_cast<const BYTE*>("WINE"), 5);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\Scsi\\Kept", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    std::string error;
    auto machine = simLoadMachineText(R"({"scsiPorts": [
        {"port": 0, "driver": "atapi", "ioAddress": 496},
        {"port": 2, "driver": {"type": "REG_BINARY", "hex": "69 61 53 74 6F 72"}}]})",
                                      "", error);
    ASSERT_TRUE(machine) << error;
    ASSERT_EQ(simInstallMachine(machine.get()), 0u);

    DWORD type = 0;
    EXPECT_EQ(readDriver("Scsi Port 7", &type), "<no key>");
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\Scsi\\Kept", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\Scsi\\Kept");

    EXPECT_EQ(readDriver("Scsi Port 0", &type), std::string("atapi\0", 6));
    EXPECT_EQ(type, DWORD(REG_SZ));
    EXPECT_EQ(readDriver("Scsi Port 2", &type), "iaStor");
    EXPECT_EQ(type, DWORD(REG_BINARY));
    EXPECT_EQ(readDriver("Scsi Port 1", &type), "<no key>");

    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\Scsi\\Scsi Port 0", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    DWORD io = 0, size = sizeof io;
    EXPECT_EQ(RegQueryValueExA(key, "IOAddress", nullptr, &type, reinterpret_cast<BYTE*>(&io), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(io, 0x1F0u);
    RegCloseKey(key);

    // A second machine takes the first one's ports away too.
    SimMachine empty;
    ASSERT_EQ(simInstallMachine(&empty), 0u);
    EXPECT_EQ(readDriver("Scsi Port 0", &type), "<no key>");
    EXPECT_EQ(readDriver("Scsi Port 2", &type), "<no key>");
}

TEST_F(HostTest, LoaderPatchesWhatItLoads) {
    SubServiceControlFn control = nullptr;
    std::string message;
    EXPECT_NE(loadSubService("no_such_library.dll", &control, &message), 0u);
    EXPECT_EQ(control, nullptr);
    EXPECT_NE(message.find("no_such_library.dll"), std::string::npos) << message;

    // A copy is a module of its own, which nothing has patched yet.
    const char copy[] = "vlmide_host_probe_copy.dll";
    ASSERT_TRUE(CopyFileA(kProbeDll, copy, FALSE)) << GetLastError();
    ASSERT_EQ(loadSubService(copy, &control, &message), 0u) << message;
    SimMachine machine;
    machine.version = 0x23F00004u;
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    // The probe's entry answers code 0 with its GetVersion.
    EXPECT_EQ(control(0, nullptr), 0x23F00004u);
}

}  // namespace
