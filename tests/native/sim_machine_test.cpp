// The simulated machine over the Linux Win32 layer: routing of device paths and handles, the hardware map, the
// machine file, the simulated support library and the loader.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../common/echo_device.h"
#include "machine/hex_text.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "machine/subservice_loader.h"
#include "platform/vlstrutl.h"
#include "vlwin32_test.h"

namespace {

const DWORD kEcho = 0x0022E004;
const DWORD kRefuse = 0x0022E008;
const ULONG kInquiry = 0x0004100C;

HANDLE openDevice(const char* path) {
    return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       0, nullptr);
}

class SimMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlw32ResetRegistry();
        simClearEvents();
    }
    void TearDown() override { simUninstallMachine(); }
};

TEST_F(SimMachineTest, EmptyMachineAnswersTwoForEveryDevicePath) {
    SimMachine machine;
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    for (const char* path :
         {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive15", "\\\\.\\Scsi0:", "\\\\.\\Scsi31:", "\\\\.\\anything"}) {
        SetLastError(0);
        EXPECT_EQ(openDevice(path), INVALID_HANDLE_VALUE) << path;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND)) << path;
    }
    EXPECT_EQ(GetVersion(), 0x1DB10106u);
    std::lock_guard<std::mutex> guard(machine.countsLock);
    EXPECT_EQ(machine.opens.size(), 5u);
    EXPECT_EQ(machine.opens["\\\\.\\SCSI31:"], 1u);
}

TEST_F(SimMachineTest, DeviceModelsAnswerTheirPathsInAnyCase) {
    SimMachine machine;
    machine.version = 0x0ABC0205u;
    auto drive = std::make_shared<EchoDevice>(kRefuse, kInquiry, 0x24);
    auto locked = std::make_shared<EchoDevice>(kRefuse, kInquiry, 0x24);
    locked->openError = ERROR_ACCESS_DENIED;
    simAddDevice(machine, "\\\\.\\PhysicalDrive0", drive);
    simAddDevice(machine, "\\\\.\\Scsi1:", locked);
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    EXPECT_EQ(GetVersion(), 0x0ABC0205u);

    SetLastError(0);
    EXPECT_EQ(openDevice("\\\\.\\SCSI1:"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(locked->opened.load(), 1u);

    HANDLE handle = openDevice("\\\\.\\physicaldrive0");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    BYTE in[3] = {7, 8, 9}, out[8] = {};
    DWORD returned = 0xFFFF;
    EXPECT_TRUE(DeviceIoControl(handle, kEcho, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(0, std::memcmp(out, "\x09\x08\x07", 3));
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(handle, kRefuse, in, sizeof in, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(returned, 3u);

    IO_STATUS_BLOCK status = {};
    status.Status = -1;
    EXPECT_EQ(NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &status, kInquiry, nullptr, 0, out, sizeof out),
              STATUS_SUCCESS);
    EXPECT_EQ(status.Status, STATUS_SUCCESS);
    EXPECT_EQ(status.Information, 0x24u);
    EXPECT_EQ(
        NtDeviceIoControlFile(handle, nullptr, nullptr, nullptr, &status, kInquiry + 4, nullptr, 0, out, sizeof out),
        STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(status.Status, STATUS_INVALID_DEVICE_REQUEST);

    EXPECT_TRUE(CloseHandle(handle));
    std::lock_guard<std::mutex> guard(machine.countsLock);
    EXPECT_EQ(machine.opens["\\\\.\\PHYSICALDRIVE0"], 1u);
    EXPECT_EQ(machine.opens["\\\\.\\SCSI1:"], 1u);
    EXPECT_EQ(machine.requests[kEcho], 1u);
    EXPECT_EQ(machine.requests[kRefuse], 1u);
    EXPECT_EQ(machine.requests[kInquiry], 1u);
    EXPECT_EQ(machine.requests[kInquiry + 4], 1u);
}

TEST_F(SimMachineTest, MachineHandlesAndTheLayersHandlesNeverMeet) {
    SimMachine machine;
    auto drive = std::make_shared<EchoDevice>(kRefuse, kInquiry, 0x24);
    simAddDevice(machine, "\\\\.\\PhysicalDrive0", drive);
    ASSERT_EQ(simInstallMachine(&machine), 0u);

    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    HANDLE device = openDevice("\\\\.\\PhysicalDrive0");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_NE(device, event);

    // A request on a kernel object goes to the layer, which has no device behind it.
    BYTE in[1] = {1}, out[1];
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(event, kEcho, in, 1, out, 1, &returned, nullptr));
    EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED) << "the event was really closed";

    EXPECT_TRUE(CloseHandle(device));
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(device)) << "a machine handle closes once";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(device, kEcho, in, 1, out, 1, &returned, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    std::lock_guard<std::mutex> guard(machine.countsLock);
    EXPECT_EQ(machine.requests[kEcho], 0u);
}

TEST_F(SimMachineTest, APulledDeviceRefusesNewOpensButKeepsItsOpenHandle) {
    SimMachine machine;
    simAddDevice(machine, "\\\\.\\PhysicalDrive2", std::make_shared<EchoDevice>(kRefuse, kInquiry, 0x24));
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    HANDLE handle = openDevice("\\\\.\\PhysicalDrive2");
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(simRemoveDevice(machine, "\\\\.\\physicaldrive2"));
    EXPECT_FALSE(simRemoveDevice(machine, "\\\\.\\PhysicalDrive2"));
    EXPECT_EQ(openDevice("\\\\.\\PhysicalDrive2"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    BYTE in[2] = {1, 2}, out[2];
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(handle, kEcho, in, 2, out, 2, &returned, nullptr));
    EXPECT_TRUE(CloseHandle(handle));
}

TEST_F(SimMachineTest, UninstallRoutesBackToTheLayer) {
    SimMachine machine;
    machine.version = 0x0ABC0205u;
    simAddDevice(machine, "\\\\.\\PhysicalDrive0", std::make_shared<EchoDevice>(kRefuse, kInquiry, 0x24));
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    ASSERT_EQ(GetVersion(), 0x0ABC0205u);
    simUninstallMachine();
    EXPECT_EQ(simCurrentMachine(), nullptr);
    EXPECT_EQ(GetVersion(), vlw32BaseOsCalls()->getVersion());
    EXPECT_NE(GetVersion(), 0x0ABC0205u);
    EXPECT_EQ(openDevice("\\\\.\\PhysicalDrive0"), INVALID_HANDLE_VALUE);
    std::lock_guard<std::mutex> guard(machine.countsLock);
    EXPECT_EQ(machine.opens.size(), 0u);
}

TEST_F(SimMachineTest, ConcurrentOpensAndRequestsAreAllCounted) {
    SimMachine machine;
    simAddDevice(machine, "\\\\.\\PhysicalDrive0", std::make_shared<EchoDevice>(kRefuse, kInquiry, 0x24));
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    const int threads = 4, rounds = 200;
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&] {
            for (int i = 0; i < rounds; i++) {
                HANDLE handle = openDevice("\\\\.\\PhysicalDrive0");
                BYTE in[1] = {BYTE(i)}, out[1] = {};
                DWORD returned = 0;
                if (handle == INVALID_HANDLE_VALUE ||
                    !DeviceIoControl(handle, kEcho, in, 1, out, 1, &returned, nullptr) || out[0] != BYTE(i) ||
                    !CloseHandle(handle))
                    failures++;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);
    std::lock_guard<std::mutex> guard(machine.countsLock);
    EXPECT_EQ(machine.opens["\\\\.\\PHYSICALDRIVE0"], unsigned(threads * rounds));
    EXPECT_EQ(machine.requests[kEcho], unsigned(threads * rounds));
}

// Reads a value of HKLM\Hardware\DeviceMap\Scsi\<port>: its type and bytes, or "<no key>" / "<no value>".
std::string readPortValue(const std::string& port, const char* name, DWORD* type) {
    HKEY key;
    std::string path = "Hardware\\DeviceMap\\Scsi\\" + port;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<no key>";
    char data[64] = {};
    DWORD size = sizeof data;
    LSTATUS result = RegQueryValueExA(key, name, nullptr, type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return result == ERROR_SUCCESS ? std::string(data, size) : "<no value>";
}

TEST_F(SimMachineTest, HardwareMapReplacesOldPortEntries) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE,
                              "Hardware\\DeviceMap\\Scsi\\Scsi Port 3\\Scsi Bus 0\\Target Id 0\\Logical Unit Id 0", 0,
                              nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\Scsi\\SCSI PORT 0", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, "Stale", 0, REG_DWORD, reinterpret_cast<const BYTE*>("\1\0\0\0"), 4);
    RegCloseKey(key);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\Scsi\\Kept", 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);

    std::string error;
    auto machine = simLoadMachineText(R"({"scsiPorts": [
        {"port": 1, "driver": {"type": "REG_BINARY", "hex": "69 61 53 74 6F 72"}},
        {"port": 0, "driver": "Atapi", "ioAddress": 368,
         "values": [{"name": "Interrupt", "type": "REG_DWORD", "dword": 15}]},
        {"port": 4, "driver": null}]})",
                                      "", error);
    ASSERT_TRUE(machine) << error;
    ASSERT_EQ(simInstallMachine(machine.get()), 0u);

    DWORD type = 0;
    EXPECT_EQ(readPortValue("Scsi Port 3", "Driver", &type), "<no key>");
    EXPECT_EQ(readPortValue("Scsi Port 0", "Stale", &type), "<no value>");
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\Scsi\\Kept", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);

    const struct {
        const char* port;
        const char* name;
        DWORD type;
        std::string bytes;
    } rows[] = {
        {"Scsi Port 0", "Driver", REG_SZ, std::string("Atapi\0", 6)},
        {"Scsi Port 0", "IOAddress", REG_DWORD, std::string("\x70\x01\0\0", 4)},
        {"Scsi Port 0", "Interrupt", REG_DWORD, std::string("\x0F\0\0\0", 4)},
        {"Scsi Port 1", "Driver", REG_BINARY, "iaStor"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(readPortValue(row.port, row.name, &type), row.bytes) << row.port << " " << row.name;
        EXPECT_EQ(type, row.type) << row.port << " " << row.name;
    }
    EXPECT_EQ(readPortValue("Scsi Port 4", "Driver", &type), "<no value>");

    SimMachine empty;
    ASSERT_EQ(simInstallMachine(&empty), 0u);
    for (const char* port : {"Scsi Port 0", "Scsi Port 1", "Scsi Port 4"})
        EXPECT_EQ(readPortValue(port, "Driver", &type), "<no key>") << port;
}

TEST(SimMachineFile, MistakesAreRefusedWithTheirPlace) {
    const struct {
        const char* text;
        const char* message;
    } rows[] = {
        {"[]", "machine: expected an object"},
        {"{", "machine file: "},
        {R"({"frob": 1})", "frob: unknown field"},
        {R"({"windows": {"major": 5}})", "windows.minor: missing"},
        {R"({"windows": {"major": 256, "minor": 0}})", "windows.major: expected a number from 0 to 255"},
        {R"({"windows": {"major": 5, "minor": 0, "sp": 1}})", "windows.sp: unknown field"},
        {R"({"windows": {"major": 5, "minor": 0}, "version": 1})", "version: give either"},
        {R"({"version": "6.1"})", "version: expected a number"},
        {R"({"version": -1})", "version: expected a number"},
        {R"({"scsiPorts": {}})", "scsiPorts: expected an array"},
        {R"({"hostTimeoutMs": -1})", "hostTimeoutMs: expected a number from 0 to 4294967295"},
        {R"({"hostTimeoutMs": 4294967296})", "hostTimeoutMs: expected a number from 0 to 4294967295"},
        {R"({"scsiPorts": [{"port": 0}, {"port": 1, "driver": 5}]})", "scsiPorts[1].driver: expected a string"},
        {R"({"scsiPorts": [{"port": 0, "colour": 1}]})", "scsiPorts[0].colour: unknown field"},
        {R"({"scsiPorts": [{"driver": "Atapi"}]})", "scsiPorts[0].port: missing"},
        {R"({"scsiPorts": [{"port": -1}]})", "scsiPorts[0].port: expected a number"},
        {R"({"scsiPorts": [{"port": 1.5}]})", "scsiPorts[0].port: expected a number"},
        {R"({"scsiPorts": [{"port": 0}, {"port": 256}]})", "scsiPorts[1].port: expected a number from 0 to 255"},
        {R"({"scsiPorts": [{"port": 2}, {"port": 2}]})", "scsiPorts[1].port: port 2 is given twice"},
        {R"({"scsiPorts": [{"port": 0, "ioAddress": "0x"}]})", "scsiPorts[0].ioAddress: expected a number"},
        {R"({"scsiPorts": [{"port": 0, "ioAddress": "170h"}]})", "scsiPorts[0].ioAddress: expected a number"},
        {R"({"scsiPorts": [{"port": 0, "driver": {"type": 3, "hex": "00", "string": "a"}}]})",
         "scsiPorts[0].driver: give one of"},
        {R"({"scsiPorts": [{"port": 0, "driver": {"hex": "00"}}]})", "scsiPorts[0].driver.type: missing"},
        {R"({"scsiPorts": [{"port": 0, "driver": {"type": "REG_SZ", "hex": "0G"}}]})",
         "scsiPorts[0].driver.hex: 'G' is not a hex digit"},
        {R"({"scsiPorts": [{"port": 0, "values": [{"name": "X", "type": "REG_BOGUS", "hex": ""}]}]})",
         "scsiPorts[0].values[0].type: expected one of REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY"},
        {R"({"scsiPorts": [{"port": 0, "values": [{"type": 4, "dword": 1}]}]})",
         "scsiPorts[0].values[0].name: missing"},
        {R"({"scsiPorts": [{"port": 0, "values": [{"name": "X", "type": 4, "dword": 4294967296}]}]})",
         "scsiPorts[0].values[0].dword: expected a number"},
        {R"({"physicalMemory": [{"address": 786432, "hex": "5"}]})", "physicalMemory[0].hex: an odd number"},
        {R"({"physicalMemory": [{"address": 786432}]})", "physicalMemory[0]: give one of"},
        {R"({"physicalMemory": [{"address": 786432, "hex": ""}]})", "physicalMemory[0]: the window holds no bytes"},
        {R"({"physicalMemory": [{"address": 4294967295, "hex": "0102"}]})", "physicalMemory[0]: the window runs"},
        {R"({"physicalMemory": [{"address": 16, "hex": "0102"}, {"address": 17, "hex": "03"}]})",
         "physicalMemory[1]: the window overlaps another"},
        {R"({"physicalMemory": [{"address": 17, "hex": "03"}, {"address": 16, "hex": "0102"}]})",
         "physicalMemory[1]: the window overlaps another"},
        {R"({"physicalMemory": [{"address": 16, "file": "no-such-rom.bin"}]})", "physicalMemory[0].file: cannot read"},
        {R"({"pciSlots": [{"bus": 0, "device": 32, "function": 0, "slot": 1}]})",
         "pciSlots[0].device: expected a number from 0 to 31"},
        {R"({"pciSlots": [{"bus": 0, "device": 1, "function": 8, "slot": 1}]})",
         "pciSlots[0].function: expected a number from 0 to 7"},
        {R"({"pciSlots": [{"bus": 0, "device": 1, "function": 0}]})", "pciSlots[0].slot: missing"},
        {R"({"pciSlots": [{"bus": 0, "device": 1, "function": 0, "slot": 1},
                          {"bus": 0, "device": 1, "function": 0, "slot": 2}]})",
         "pciSlots[1]: this PCI function is given twice"},
    };
    for (const auto& row : rows) {
        std::string error;
        auto machine = simLoadMachineText(row.text, "/nonexistent", error);
        EXPECT_FALSE(machine) << row.text;
        EXPECT_EQ(error.rfind(row.message, 0), 0u) << row.text << "\n  gave: " << error;
    }
}

// Hex text has one parser for machine files, scripts and saved data sets.
TEST(HexText, BytesAndNumbers) {
    std::vector<uint8_t> bytes;
    char bad = 'x';
    EXPECT_TRUE(parseHexBytes("55 aA\t01\r\n Ff", &bytes, &bad));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x55, 0xAA, 0x01, 0xFF}));
    EXPECT_TRUE(parseHexBytes("", &bytes, &bad));
    EXPECT_TRUE(bytes.empty());
    bytes = {7};
    EXPECT_FALSE(parseHexBytes("0 1 2", &bytes, &bad));
    EXPECT_EQ(bad, 0);                          // odd in number
    EXPECT_EQ(bytes, std::vector<uint8_t>{7});  // left as it was
    EXPECT_FALSE(parseHexBytes("01 0x02", &bytes, &bad));
    EXPECT_EQ(bad, 'x');
    EXPECT_FALSE(parseHexBytes("-1", &bytes, &bad));
    EXPECT_EQ(bad, '-');

    uint64_t number = 0;
    EXPECT_TRUE(parseHexNumber("FFFFFFFFFFFFFFFF", &number));
    EXPECT_EQ(number, ~uint64_t(0));
    EXPECT_TRUE(parseHexNumber("1f", &number));
    EXPECT_EQ(number, 0x1Fu);
    for (const char* refused : {"", "10000000000000000", "0x1", "1 ", "-1", "+1", "g"})
        EXPECT_FALSE(parseHexNumber(refused, &number)) << refused;
}

// Fields that take names and texts with a length limit read alike in every section: one wording for a name outside
// the set, a number in either form where numbers are taken too, and a text at its limit taken, one more refused.
TEST(SimMachineFile, NamesAndTextsReadAlikeInEverySection) {
    const std::string x40(40, 'x');
    const struct {
        std::string text;
        const char* message;  // null: the machine loads
    } rows[] = {
        {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "busType": "floppy"}]})",
         "scsiAdapters[0].busType: expected one of unknown, scsi, atapi, ata, 1394, ssa, fibre, usb, raid, iscsi, sas, "
         "sata, sd, mmc, virtual, fileBackedVirtual, spaces, nvme or a number"},
        {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "busType": "0x8"}]})", nullptr},
        {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "busType": "0x100"}]})",
         "scsiAdapters[0].busType: expected a number from 0 to 255"},
        {R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1,
             "logicalDrives": [{"index": 0, "level": "raid5"}]}]})",
         "xideControllers[0].logicalDrives[0].level: expected one of raid0, raid1, raid10 or a number"},
        {R"({"scsiPorts": [{"port": 0, "values": [{"name": "X", "type": "0x3", "hex": "01"}]}]})", nullptr},
        {R"({"scsiPorts": [{"port": 0, "values": [{"name": "X", "type": "binary", "hex": "01"}]}]})",
         "scsiPorts[0].values[0].type: expected one of REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD, "
         "REG_DWORD_BIG_ENDIAN, REG_LINK, REG_MULTI_SZ, REG_QWORD or a number"},
        {R"({"ataDisks": {"a": {"smart": "0x1"}}})", "ataDisks.a.smart: expected one of good, exceeded, failing"},
        {R"({"ataDisks": {"a": {"smart": {"verdict": 1}}}})",
         "ataDisks.a.smart.verdict: expected one of good, exceeded, failing"},
        {R"({"csmiControllers": [{"port": 2, "phys": [{"targetProtocols": ["sata", "usb"]}]}]})",
         "csmiControllers[0].phys[0].targetProtocols[1]: expected one of sata, smp, stp, ssp"},
        {R"({"ataDisks": {"a": {"model": ")" + x40 + R"("}}})", nullptr},
        {R"({"ataDisks": {"a": {"model": ")" + x40 + R"(y"}}})", "ataDisks.a.model: at most 40 characters"},
        {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": [[{"target": 0,
             "vendor": "12345678"}]]}}]})",
         nullptr},
        {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": [[{"target": 0,
             "vendor": "123456789"}]]}}]})",
         "scsiAdapters[0].inquiry.buses[0][0].vendor: at most 8 characters"},
        {R"({"csmiControllers": [{"port": 2, "raid": {"sets": [{"index": 0,
             "drives": [{"model": ")" +
             x40 + R"(y"}]}]}}]})",
         "csmiControllers[0].raid.sets[0].drives[0].model: at most 40 characters"},
    };
    for (const auto& row : rows) {
        std::string error;
        auto machine = simLoadMachineText(row.text, "/nonexistent", error);
        if (!row.message) {
            EXPECT_TRUE(machine) << row.text << "\n  gave: " << error;
            continue;
        }
        EXPECT_FALSE(machine) << row.text;
        EXPECT_EQ(error, row.message) << row.text;
    }
}

// Every section reads with the same helpers: an unknown field, and a number in either form or out of range, come out
// the same way whichever section holds them. In each document "@" stands for the number.
TEST(SimMachineFile, EverySectionReadsFieldsAndNumbersAlike) {
    const struct {
        const char* numberDocument;
        const char* numberPlace;
        uint64_t max;
        const char* unknownDocument;  // a "frob" member where the section has no such field
        const char* unknownPlace;
    } rows[] = {
        {R"({"version": @})", "version", 0xFFFFFFFF, nullptr, nullptr},
        {R"({"hostTimeoutMs": @})", "hostTimeoutMs", 0xFFFFFFFF, nullptr, nullptr},
        {R"({"windows": {"major": @, "minor": 0}})", "windows.major", 255,
         R"({"windows": {"major": 5, "minor": 0, "frob": 1}})", "windows.frob"},
        {R"({"scsiPorts": [{"port": @}]})", "scsiPorts[0].port", 255, R"({"scsiPorts": [{"port": 0, "frob": 1}]})",
         "scsiPorts[0].frob"},
        {R"({"physicalMemory": [{"address": @, "hex": "00"}]})", "physicalMemory[0].address", 0xFFFFFFFF,
         R"({"physicalMemory": [{"address": 0, "hex": "00", "frob": 1}]})", "physicalMemory[0].frob"},
        {R"({"pciSlots": [{"bus": 0, "device": @, "function": 0, "slot": 1}]})", "pciSlots[0].device", 31,
         R"({"pciSlots": [{"bus": 0, "device": 1, "function": 0, "slot": 1, "frob": 1}]})", "pciSlots[0].frob"},
        {R"({"ataDisks": {"a": {"pio": @}}})", "ataDisks.a.pio", 4, R"({"ataDisks": {"a": {"frob": 1}}})",
         "ataDisks.a.frob"},
        {R"({"ataDisks": {"a": {"smart": {"verdict": "failing", "error": @}}}})", "ataDisks.a.smart.error", 0xFFFFFFFF,
         R"({"ataDisks": {"a": {"smart": {"verdict": "good", "frob": 1}}}})", "ataDisks.a.smart.frob"},
        {R"({"scsiPorts": [{"port": 2}], "physicalDrives": [{"number": 0, "port": 2, "lun": @}]})",
         "physicalDrives[0].lun", 255, R"({"scsiPorts": [{"port": 2}], "physicalDrives": [{"number": 0, "port": 2,
         "frob": 1}]})",
         "physicalDrives[0].frob"},
        {R"({"scsiPorts": [{"port": 2}], "physicalDrives": [{"number": 0, "port": 2,
            "faults": [{"request": 1, "delayMs": @}]}]})",
         "physicalDrives[0].faults[0].delayMs", 60000,
         R"({"scsiPorts": [{"port": 2}], "physicalDrives": [{"number": 0, "port": 2,
            "faults": [{"request": 1, "frob": 1}]}]})",
         "physicalDrives[0].faults[0].frob"},
        {R"({"scsiPorts": [{"port": 2}], "scsiAdapters": [{"port": 2, "queryError": @}]})",
         "scsiAdapters[0].queryError", 0xFFFFFFFF,
         R"({"scsiPorts": [{"port": 2}], "scsiAdapters": [{"port": 2, "frob": 1}]})", "scsiAdapters[0].frob"},
        {R"({"scsiPorts": [{"port": 2}], "scsiAdapters": [{"port": 2, "inquiry": {"buses": [[{"target": @}]]}}]})",
         "scsiAdapters[0].inquiry.buses[0][0].target", 255,
         R"({"scsiPorts": [{"port": 2}], "scsiAdapters": [{"port": 2, "inquiry": {"buses": [[{"target": 0,
         "frob": 1}]]}}]})",
         "scsiAdapters[0].inquiry.buses[0][0].frob"},
        {R"({"csmiControllers": [{"port": 3, "config": {"pci": {"device": @}}}]})",
         "csmiControllers[0].config.pci.device", 31, R"({"csmiControllers": [{"port": 3, "config": {"frob": 1}}]})",
         "csmiControllers[0].config.frob"},
        {R"({"csmiControllers": [{"port": 3, "config": {"boardId": @}}]})", "csmiControllers[0].config.boardId",
         0xFFFFFFFF, R"({"csmiControllers": [{"port": 3, "frob": 1}]})", "csmiControllers[0].frob"},
        {R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1, "controller": {"pciDevice": @}}]})",
         "xideControllers[0].controller.pciDevice", 31,
         R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1, "controller": {"frob": 1}}]})",
         "xideControllers[0].controller.frob"},
        {R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1, "controller": {"pciId": @}}]})",
         "xideControllers[0].controller.pciId", 0xFFFFFFFF,
         R"({"scsiPorts": [{"port": 1}], "xideControllers": [{"port": 1, "frob": 1}]})", "xideControllers[0].frob"},
        {R"({"ataDisks": {"d": {}}, "wearLogs": {"d": {"page": {"powerOnHours": @}}}})", "wearLogs.d.page.powerOnHours",
         65535, R"({"ataDisks": {"d": {}}, "wearLogs": {"d": {"page": {"frob": 1}}}})", "wearLogs.d.page.frob"},
    };
    auto with = [](const char* document, const std::string& number) {
        std::string text = document;
        return text.replace(text.find('@'), 1, number);
    };
    auto hex = [](uint64_t value, bool upper) {
        char text[24];
        std::snprintf(text, sizeof text, upper ? "\"0X%llX\"" : "\"0x%llx\"", static_cast<unsigned long long>(value));
        return std::string(text);
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.numberPlace);
        std::string error;
        // The largest number is taken, written either way.
        for (const std::string& number : {std::to_string(row.max), hex(row.max, false), hex(row.max, true)})
            EXPECT_NE(simLoadMachineText(with(row.numberDocument, number), "", error), nullptr)
                << number << ": " << error;
        // One past it, a negative number, a fraction and anything that is not a number all get the same words.
        std::string refusal = std::string(row.numberPlace) + ": expected a number from 0 to " + std::to_string(row.max);
        for (const std::string& number :
             {std::to_string(row.max + 1), hex(row.max + 1, false), std::string("-1"), std::string("1.5"),
              std::string("\"12\""), std::string("\"0x\""), std::string("\"0x1G\""), std::string("true")}) {
            error.clear();
            EXPECT_EQ(simLoadMachineText(with(row.numberDocument, number), "", error), nullptr) << number;
            EXPECT_EQ(error, refusal) << number;
        }
        if (!row.unknownDocument) continue;
        error.clear();
        EXPECT_EQ(simLoadMachineText(row.unknownDocument, "", error), nullptr);
        EXPECT_EQ(error, std::string(row.unknownPlace) + ": unknown field");
    }
}

// The one number rule gives the same machine whichever way a number is written.
TEST(SimMachineFile, AHexNumberReadsAsItsDecimal) {
    std::string error;
    auto hexMachine = simLoadMachineText(
        R"({"version": "0x1DB10106", "scsiPorts": [{"port": "0x2", "ioAddress": "0x170"}],
            "pciSlots": [{"bus": 0, "device": "0x1f", "function": 2, "slot": "0X6"}]})",
        "", error);
    ASSERT_NE(hexMachine, nullptr) << error;
    auto decimalMachine = simLoadMachineText(
        R"({"version": 498139398, "scsiPorts": [{"port": 2, "ioAddress": 368}],
            "pciSlots": [{"bus": 0, "device": 31, "function": 2, "slot": 6}]})",
        "", error);
    ASSERT_NE(decimalMachine, nullptr) << error;
    EXPECT_EQ(hexMachine->version, 0x1DB10106u);
    EXPECT_EQ(hexMachine->version, decimalMachine->version);
    EXPECT_EQ(hexMachine->pciSlots, decimalMachine->pciSlots);
    EXPECT_EQ(hexMachine->pciSlots.at(0x1F02u), 6u);
    ASSERT_EQ(hexMachine->hardwareMap.size(), 1u);
    EXPECT_EQ(hexMachine->hardwareMap[0].port, 2);
}

// Arrays nested n deep as the value of "scsiPorts": the document itself is level 1.
std::string nestedPorts(int n) { return "{\"scsiPorts\": " + std::string(n, '[') + std::string(n, ']') + "}"; }

// {"a": {"a": ... 1}} with n objects.
std::string nestedObjects(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "{\"a\": ";
    return text + "1" + std::string(n, '}');
}

TEST(SimMachineFile, NestingDeeperThanTheBoundIsRefusedWhileParsing) {
    struct NestingRow {
        std::string text;
        std::string message;
    };
    std::string deepPlace = "scsiPorts";
    for (int i = 0; i < 63; ++i) deepPlace += "[0]";
    const NestingRow rows[] = {
        // 64 levels parse; the section then refuses the port that is no object.
        {nestedPorts(63), "scsiPorts[0]: expected an object"},
        {nestedPorts(64), "machine file: nesting deeper than 64 levels at " + deepPlace},
        {nestedPorts(100000), "machine file: nesting deeper than 64 levels at " + deepPlace},
        // A number no type holds is refused like any other text that is not JSON, not thrown.
        {"{\"version\": 6e9877}", "machine file: [json.exception.out_of_range.406]"},
        {"{\"pciSlots\": [" + nestedObjects(70) + "]}",
         "machine file: nesting deeper than 64 levels at pciSlots[0].a.a.a"},
    };
    for (const NestingRow& row : rows) {
        std::string error;
        EXPECT_FALSE(simLoadMachineText(row.text, "", error)) << row.message;
        EXPECT_EQ(error.rfind(row.message, 0), 0u) << "gave: " << error;
    }
}

// A key given twice would silently lose its first value (an empty machine for {"scsiPorts": [...], "scsiPorts":
// []}): refused with the key's place, at any depth.
TEST(SimMachineFile, DuplicateKeysAreRefusedWithTheirPlace) {
    const struct {
        const char* text;
        const char* message;
    } rows[] = {
        {R"({"scsiPorts": [{"port": 0, "driver": "atapi"}], "scsiPorts": []})",
         "machine file: duplicate key at scsiPorts"},
        {R"({"ataDisks": {"a": {"serial": "X", "serial": "Y"}}})", "machine file: duplicate key at ataDisks.a.serial"},
        {R"({"pciSlots": [{"bus": 0, "device": 1, "function": 0, "slot": 1, "slot": 2}]})",
         "machine file: duplicate key at pciSlots[0].slot"},
    };
    for (const auto& row : rows) {
        std::string error;
        EXPECT_FALSE(simLoadMachineText(row.text, "", error)) << row.text;
        EXPECT_EQ(error, row.message);
    }
    // The same key in two objects is no duplicate.
    std::string error;
    EXPECT_TRUE(simLoadMachineText(R"({"pciSlots": [{"bus": 0, "device": 1, "function": 0, "slot": 1},
                                                     {"bus": 0, "device": 2, "function": 0, "slot": 2}]})",
                                   "", error))
        << error;
}

// Every file field reads a regular file only, and no more than the field can use: a directory, a device without
// end and a file too large are refused with the field's place, as is a machine file that is a directory.
TEST(SimMachineFile, FileFieldsReadRegularFilesWithinTheirBound) {
    std::filesystem::path directory = std::filesystem::temp_directory_path() / "vlmide-file-fields-test";
    std::filesystem::create_directories(directory / "sub");
    {
        std::ofstream big(directory / "513.bin", std::ios::binary);
        big << std::string(513, '\0');
        std::ofstream ok(directory / "512.bin", std::ios::binary);
        ok << std::string(512, '\0');
        std::ofstream hex(directory / "big.hex", std::ios::binary);
        hex << std::string(64 * 1024 + 1, '0');
    }
    const std::string sub = (directory / "sub").string();
    const struct {
        std::string text;
        std::string message;
    } rows[] = {
        {R"({"physicalMemory": [{"address": 786432, "file": "sub"}]})",
         "physicalMemory[0].file: \"" + sub + "\" is a directory, not a file"},
        {R"({"physicalMemory": [{"address": 786432, "file": "/dev/zero"}]})",
         "physicalMemory[0].file: \"/dev/zero\" is not a regular file"},
        {R"({"physicalMemory": [{"address": 4294966784, "file": "513.bin"}]})",
         "physicalMemory[0].file: \"" + (directory / "513.bin").string() + "\" is larger than the 512 bytes"},
        {R"({"ataDisks": {"a": {"identifyFile": "sub"}}})",
         "ataDisks.a.identifyFile: \"" + sub + "\" is a directory, not a file"},
        {R"({"ataDisks": {"a": {"identifyFile": "/dev/zero"}}})",
         "ataDisks.a.identifyFile: \"/dev/zero\" is not a regular file"},
        {R"({"ataDisks": {"a": {"identifyFile": "513.bin"}}})",
         "ataDisks.a.identifyFile: \"" + (directory / "513.bin").string() + "\" is larger than the 512 bytes"},
        {R"({"ataDisks": {"a": {"logs": [{"address": 182, "file": "sub"}]}}})",
         "ataDisks.a.logs[0].file: \"" + sub + "\" is a directory, not a file"},
        {R"({"ataDisks": {"a": {"logs": [{"address": 182, "file": "/dev/zero"}]}}})",
         "ataDisks.a.logs[0].file: \"/dev/zero\" is not a regular file"},
        {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": [[{"target": 0,
             "hexFile": "sub"}]]}}]})",
         "scsiAdapters[0].inquiry.buses[0][0].hexFile: \"" + sub + "\" is a directory, not a file"},
        {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": [[{"target": 0,
             "hexFile": "/dev/zero"}]]}}]})",
         "scsiAdapters[0].inquiry.buses[0][0].hexFile: \"/dev/zero\" is not a regular file"},
        {R"({"scsiPorts": [{"port": 1}], "scsiAdapters": [{"port": 1, "inquiry": {"buses": [[{"target": 0,
             "hexFile": "big.hex"}]]}}]})",
         "scsiAdapters[0].inquiry.buses[0][0].hexFile: \"" + (directory / "big.hex").string() +
             "\" is larger than the 65536 bytes"},
    };
    for (const auto& row : rows) {
        std::string error;
        EXPECT_FALSE(simLoadMachineText(row.text, directory.string(), error)) << row.text;
        EXPECT_EQ(error.rfind(row.message, 0), 0u) << row.text << "\n  gave: " << error;
    }
    // Within the bound the same fields read.
    std::string error;
    EXPECT_TRUE(simLoadMachineText(R"({"ataDisks": {"a": {"identifyFile": "512.bin"}}})", directory.string(), error))
        << error;
    EXPECT_TRUE(simLoadMachineText(R"({"physicalMemory": [{"address": 4294966784, "file": "512.bin"}]})",
                                   directory.string(), error))
        << error;
    // The machine file itself.
    EXPECT_FALSE(simLoadMachineFile(sub, error));
    EXPECT_EQ(error, sub + ": a directory, not a file");
    EXPECT_FALSE(simLoadMachineFile("/dev/zero", error));
    EXPECT_EQ(error, "/dev/zero: not a regular file");
    std::filesystem::remove_all(directory);
}

TEST(SimMachineFile, ReadsEverySectionIntoTheMachine) {
    std::filesystem::path directory = std::filesystem::temp_directory_path() / "vlmide-sim-machine-test";
    std::filesystem::create_directories(directory);
    {
        std::ofstream rom(directory / "option.rom", std::ios::binary);
        rom.write("\x55\xAA\x10", 3);
    }
    std::filesystem::path file = directory / "machine.json";
    {
        std::ofstream out(file);
        out << R"({"windows": {"major": 5, "minor": 0, "build": 2195},
                   "scsiPorts": [{"port": 3, "driver": "iaStor"},
                                 {"port": 1, "values": [{"name": "Id", "type": "REG_SZ", "string": "x"},
                                                        {"name": "Raw", "type": 99, "hex": "DEAD"}]}],
                   "physicalMemory": [{"address": 786432, "file": "option.rom"},
                                      {"address": 917504, "hex": "01 02"}],
                   "pciSlots": [{"bus": 2, "device": 31, "function": 5, "slot": 7}]})";
    }
    std::string error;
    auto machine = simLoadMachineFile(file.string(), error);
    ASSERT_TRUE(machine) << error;
    EXPECT_EQ(machine->version, 0x08930005u);
    ASSERT_EQ(machine->hardwareMap.size(), 2u);
    EXPECT_EQ(machine->hardwareMap[0].port, 1);
    ASSERT_EQ(machine->hardwareMap[0].values.size(), 2u);
    EXPECT_EQ(machine->hardwareMap[0].values[0].data, (std::vector<uint8_t>{'x', 0}));
    EXPECT_EQ(machine->hardwareMap[0].values[1].type, 99u);
    EXPECT_EQ(machine->hardwareMap[0].values[1].data, (std::vector<uint8_t>{0xDE, 0xAD}));
    EXPECT_EQ(machine->hardwareMap[1].port, 3);
    EXPECT_EQ(machine->physicalMemory.at(0xC0000), (std::vector<uint8_t>{0x55, 0xAA, 0x10}));
    EXPECT_EQ(machine->physicalMemory.at(0xE0000), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(machine->pciSlots.at((2u << 16) | (31u << 8) | 5u), 7u);
    std::filesystem::remove_all(directory);

    auto empty = simLoadMachineText("{}", "", error);
    ASSERT_TRUE(empty) << error;
    EXPECT_EQ(empty->version, 0x1DB10106u);
    EXPECT_TRUE(empty->hardwareMap.empty() && empty->devices.empty() && empty->physicalMemory.empty());
    auto byNumber = simLoadMachineText(R"({"version": 4026531844})", "", error);
    ASSERT_TRUE(byNumber) << error;
    EXPECT_EQ(byNumber->version, 0xF0000004u);

    EXPECT_FALSE(simLoadMachineFile((directory / "gone.json").string(), error));
    EXPECT_NE(error.find("gone.json"), std::string::npos) << error;
}

bool loadWidgets(const nlohmann::json& section, SimMachine& machine, std::string& error) {
    uint64_t count = 0;
    if (!simJsonCheckObject(section, "testWidgets", {"count"}, error) ||
        !simJsonUnsigned(section, "testWidgets", "count", 9, true, &count, error))
        return false;
    machine.pciSlots[0xFFFFFF] = static_cast<uint32_t>(count);
    return true;
}

TEST(SimMachineFile, DeviceModelsAddTheirOwnSections) {
    std::string error;
    EXPECT_FALSE(simLoadMachineText(R"({"testWidgets": {"count": 2}})", "", error));
    EXPECT_EQ(error, "testWidgets: unknown field");
    simRegisterMachineSection("testWidgets", loadWidgets);
    auto machine = simLoadMachineText(R"({"testWidgets": {"count": 2}, "pciSlots": []})", "", error);
    ASSERT_TRUE(machine) << error;
    EXPECT_EQ(machine->pciSlots.at(0xFFFFFF), 2u);
    EXPECT_FALSE(simLoadMachineText(R"({"testWidgets": {"count": 10}})", "", error));
    EXPECT_EQ(error, "testWidgets.count: expected a number from 0 to 9");
}

TEST(SimSupportLibrary, KeepsEveryEventInOrderFromEveryThread) {
    simClearEvents();
    const int threads = 4, perThread = 100;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; i++) SimVlmMgmtReportError(0x84350E00u + t, i % 2 ? "odd" : nullptr, i);
        });
    for (auto& worker : workers) worker.join();
    auto events = simEvents();
    ASSERT_EQ(events.size(), size_t(threads * perThread));
    int next[threads] = {};
    for (const SimEvent& event : events) {
        int t = int(event.code - 0x84350E00u);
        ASSERT_TRUE(t >= 0 && t < threads);
        EXPECT_EQ(event.number, uint32_t(next[t])) << "thread " << t << " out of order";
        EXPECT_EQ(event.hasText, next[t] % 2 == 1);
        EXPECT_EQ(event.text, next[t] % 2 ? "odd" : "");
        next[t]++;
    }
    simClearEvents();
    EXPECT_TRUE(simEvents().empty());
}

TEST(SimSupportLibrary, EchoesEventsToStandardError) {
    simClearEvents();
    testing::internal::CaptureStderr();
    SimVlmMgmtReportError(0x84350E01u, "quiet", 1);
    simEchoEvents(true);
    SimVlmMgmtReportError(0x84350E03u, "VLMIDE", 2);
    SimVlmMgmtReportError(0x84350E0Bu, nullptr, 8);
    simEchoEvents(false);
    SimVlmMgmtReportError(0x84350E01u, "quiet", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vlstrutl event 0x84350E03 \"VLMIDE\" 2\nvlstrutl event 0x84350E0B null 8\n");
    EXPECT_EQ(simEvents().size(), 4u);
    simClearEvents();
}

TEST(SimSupportLibrary, PhysicalMemoryIsReadOnlyFromWholeWindows) {
    std::vector<uint8_t> low(16), high(8);
    for (size_t i = 0; i < low.size(); i++) low[i] = uint8_t(0x10 + i);
    for (size_t i = 0; i < high.size(); i++) high[i] = uint8_t(0x80 + i);
    BYTE buffer[32];
    EXPECT_NE(SimReadPhysMem(0xC0000, 1, buffer), 0u) << "no machine installed";

    SimMachine machine;
    machine.physicalMemory[0xC0000] = low;
    machine.physicalMemory[0xE0000] = high;
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    const struct {
        DWORD address, length;
        int first;  // the expected first byte, or -1 for a refused read
    } rows[] = {
        {0xC0000, 16, 0x10}, {0xC0008, 8, 0x18}, {0xE0007, 1, 0x87}, {0xC0008, 9, -1},
        {0xBFFFF, 2, -1},    {0xD0000, 1, -1},   {0xE0008, 1, -1},   {0xFFFFFFFFu, 2, -1},
    };
    for (const auto& row : rows) {
        std::memset(buffer, 0xA5, sizeof buffer);
        DWORD result = SimReadPhysMem(row.address, row.length, buffer);
        if (row.first < 0) {
            EXPECT_EQ(result, DWORD(ERROR_INVALID_PARAMETER)) << std::hex << row.address;
            EXPECT_EQ(buffer[0], 0xA5);
        } else {
            EXPECT_EQ(result, 0u) << std::hex << row.address;
            for (DWORD i = 0; i < row.length; i++) EXPECT_EQ(buffer[i], BYTE(row.first + i));
            EXPECT_EQ(buffer[row.length], 0xA5) << "wrote past the length";
        }
    }
    simUninstallMachine();
}

TEST(SimSupportLibrary, SlotNumbersComeFromTheMachineOrAreLeftAlone) {
    DWORD slot = 0xFFFFFFFFu;
    SimGetPciIdeSlot(0, 31, 1, &slot);
    EXPECT_EQ(slot, 0xFFFFFFFFu) << "no machine installed";
    SimMachine machine;
    machine.pciSlots[(0u << 16) | (31u << 8) | 1u] = 4;
    machine.pciSlots[(1u << 16) | (0u << 8) | 0u] = 0;
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    const struct {
        BYTE bus, device, function;
        DWORD expected;
    } rows[] = {{0, 31, 1, 4}, {1, 0, 0, 0}, {0, 31, 2, 0xFFFFFFFFu}, {0, 1, 31, 0xFFFFFFFFu}, {31, 0, 1, 0xFFFFFFFFu}};
    for (const auto& row : rows) {
        slot = 0xFFFFFFFFu;
        SimGetPciIdeSlot(row.bus, row.device, row.function, &slot);
        EXPECT_EQ(slot, row.expected) << int(row.bus) << ":" << int(row.device) << "." << int(row.function);
    }
    simUninstallMachine();
}

TEST(SimSupportLibrary, TheLibrarysOwnNamesReachTheSimulatedOne) {
    simClearEvents();
    SimMachine machine;
    machine.physicalMemory[0xC0000] = {0x55, 0xAA};
    machine.pciSlots[(3u << 16) | (2u << 8) | 1u] = 11;
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    VlmMgmtReportError(0x84350E05u, "Timeout", 3);
    BYTE rom[2] = {};
    EXPECT_EQ(ReadPhysMem(0xC0000, 2, rom), 0u);
    EXPECT_EQ(rom[1], 0xAA);
    DWORD slot = 0;
    getPciIdeSlot(3, 2, 1, &slot);
    EXPECT_EQ(slot, 11u);
    auto events = simEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].code, 0x84350E05u);
    EXPECT_EQ(events[0].text, "Timeout");
    EXPECT_EQ(events[0].number, 3u);
    simUninstallMachine();
    simClearEvents();
}

std::string libraryOf(const void* symbol) {
    Dl_info info;
    return dladdr(symbol, &info) && info.dli_fname ? info.dli_fname : "";
}

TEST(SimLoader, LoadsByPathOrEnvironmentAndTheLibraryMeetsTheMachine) {
    SubServiceControlFn control = nullptr;
    std::string message;
    EXPECT_EQ(loadSubService("/nonexistent/libvlmide.so", &control, &message), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(control, nullptr);
    EXPECT_NE(message.find("/nonexistent/libvlmide.so"), std::string::npos) << message;

    // A library without the entry point.
    std::string simLibrary = libraryOf(reinterpret_cast<const void*>(&simInstallMachine));
    ASSERT_FALSE(simLibrary.empty());
    EXPECT_EQ(loadSubService(simLibrary, &control, &message), 127u);

    ASSERT_EQ(setenv("VLMIDE_LIBRARY", SIM_PROBE_LIBRARY, 1), 0);
    DWORD result = loadSubService("", &control, &message);
    unsetenv("VLMIDE_LIBRARY");
    ASSERT_EQ(result, 0u) << message;
    SimMachine machine;
    machine.version = 0x23F00004u;
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    EXPECT_EQ(control(0, nullptr), 0x23F00004u);
    simUninstallMachine();
}

}  // namespace
