// A port's ControllerKind across Windows versions: the bus-type rule above major version 5, the driver names of
// the kind table (whole names, case ignored, whatever the registry value's type and length), and kind 5 for a port
// whose driver answers CSMI; and the port's I/O address.
#include <cstring>
#include <vector>

#include "device/device_access.h"
#include "device/device_codes.h"
#include "device_fixture.h"

namespace {

constexpr int kPort = 3;
constexpr int kNoDevice = -1;
constexpr int kQueryFails = -2;

enum class Driver { text, none, raw, noKey };
enum class Port { ide, csmi, csmiNotAnswering };

struct KindCase {
    const char* what;
    unsigned major;
    Driver driver;
    const char* name;  // Driver::text: the REG_SZ; Driver::raw: the bytes (rawSize of them)
    size_t rawSize;
    DWORD rawType;
    int busType;  // the adapter's answer, or kNoDevice / kQueryFails
    Port port;
    DWORD expected;
};

const KindCase kKindCases[] = {
    // The bus type decides first above Windows 5, whatever the driver.
    {"v6 ATA bus under Atapi", 6, Driver::text, "Atapi", 0, 0, 3, Port::ide, kKindStoragePort},
    {"v6 SATA bus under MegaIDE", 6, Driver::text, "MegaIDE", 0, 0, 11, Port::ide, kKindStoragePort},
    {"v10 SATA bus under rkv64xx", 10, Driver::text, "rkv64xx", 0, 0, 11, Port::ide, kKindStoragePort},
    {"v6 SATA bus without a port key", 6, Driver::noKey, nullptr, 0, 0, 11, Port::ide, kKindStoragePort},
    {"v6 RAID bus under LsiCsb6", 6, Driver::text, "LsiCsb6", 0, 0, 8, Port::ide, kKindXideRaid},
    {"v6 SCSI bus under rkv64xx", 6, Driver::text, "rkv64xx", 0, 0, 1, Port::ide, kKindAta100},
    {"v6 port that does not open", 6, Driver::text, "vlmatapi", 0, 0, kNoDevice, Port::ide, kKindStandardIde},
    {"v6 failing bus-type query", 6, Driver::text, "Atapi", 0, 0, kQueryFails, Port::ide, kKindStandardIde},
    // Below Windows 6 the bus type is never asked.
    {"v5 SATA bus under Atapi", 5, Driver::text, "Atapi", 0, 0, 11, Port::ide, kKindStandardIde},
    {"v5 SATA bus under MegaIDE", 5, Driver::text, "MegaIDE", 0, 0, 11, Port::ide, kKindXideRaid},
    {"v5 SATA bus under an unknown driver", 5, Driver::text, "storahci", 0, 0, 11, Port::ide, kKindNone},
    {"v4 ATA bus under rkv64xx", 4, Driver::text, "rkv64xx", 0, 0, 3, Port::ide, kKindAta100},
    {"v4 Atapi", 4, Driver::text, "Atapi", 0, 0, kNoDevice, Port::ide, kKindStandardIde},
    // Names: whole, case ignored.
    {"case differs", 6, Driver::text, "aTAPI", 0, 0, kNoDevice, Port::ide, kKindStandardIde},
    {"LSICSB6 upper case", 5, Driver::text, "LSICSB6", 0, 0, kNoDevice, Port::ide, kKindXideRaid},
    {"MegaIDE and more", 6, Driver::text, "MegaIDE2", 0, 0, kNoDevice, Port::ide, kKindNone},
    {"a prefix of Atapi", 6, Driver::text, "Atap", 0, 0, kNoDevice, Port::ide, kKindNone},
    {"11 characters", 6, Driver::text, "Atapiiiiiii", 0, 0, kNoDevice, Port::ide, kKindNone},
    {"12 characters", 6, Driver::text, "Atapiiiiiiii", 0, 0, kNoDevice, Port::ide, kKindNone},
    {"40 characters", 5, Driver::text, "vlmatapivlmatapivlmatapivlmatapivlmatapi", 0, 0, kNoDevice, Port::ide,
     kKindNone},
    {"empty name", 6, Driver::text, "", 0, 0, kNoDevice, Port::ide, kKindNone},
    {"no Driver value", 6, Driver::none, nullptr, 0, 0, kNoDevice, Port::ide, kKindNone},
    {"no port key", 6, Driver::noKey, nullptr, 0, 0, kNoDevice, Port::ide, kKindNone},
    // Values of another type or length: read into the 12-byte buffer and ended before they are compared.
    {"REG_BINARY without terminator", 6, Driver::raw, "Atapi", 5, REG_BINARY, kNoDevice, Port::ide, kKindStandardIde},
    {"REG_BINARY of 12 bytes, no terminator", 6, Driver::raw, "rkv64xxrkv64", 12, REG_BINARY, kNoDevice, Port::ide,
     kKindNone},
    {"REG_BINARY of 12 bytes naming rkv64xx", 6, Driver::raw, "rkv64xx\0\0\0\0\0", 12, REG_BINARY, kNoDevice, Port::ide,
     kKindNone},
    {"REG_MULTI_SZ MegaIDE then more", 6, Driver::raw, "MegaIDE\0ab\0", 11, REG_MULTI_SZ, kNoDevice, Port::ide,
     kKindXideRaid},
    {"REG_DWORD", 6, Driver::raw, "\x01\x00\x00\x00", 4, REG_DWORD, kNoDevice, Port::ide, kKindNone},
    {"REG_SZ of 8 characters without terminator", 5, Driver::raw, "vlmatapi", 8, REG_SZ, kNoDevice, Port::ide,
     kKindStandardIde},
    // Kind 5: a port the steps above leave at 0, whose driver answers CSMI.
    {"v6 CSMI RAID bus, unknown driver", 6, Driver::text, "iaStor", 0, 0, 8, Port::csmi, kKindCsmiRaid},
    {"v6 CSMI without a Driver value", 6, Driver::none, nullptr, 0, 0, 8, Port::csmi, kKindCsmiRaid},
    {"v6 CSMI with a 12-character driver", 6, Driver::text, "iaStorAVCxxx", 0, 0, kQueryFails, Port::csmi,
     kKindCsmiRaid},
    {"v6 CSMI reporting SATA", 6, Driver::text, "iaStor", 0, 0, 11, Port::csmi, kKindStoragePort},
    {"v6 CSMI under a table driver", 6, Driver::text, "LsiCsb6", 0, 0, 8, Port::csmi, kKindXideRaid},
    {"v6 CSMI without a port key", 6, Driver::noKey, nullptr, 0, 0, 8, Port::csmi, kKindNone},
    {"v6 CSMI failing driver info", 6, Driver::text, "iaStor", 0, 0, 8, Port::csmiNotAnswering, kKindNone},
    {"v5 CSMI", 5, Driver::text, "iaStor", 0, 0, 8, Port::csmi, kKindCsmiRaid},
    {"v4 CSMI", 4, Driver::text, "iaStor", 0, 0, kQueryFails, Port::csmi, kKindCsmiRaid},
    {"v6 IDE port without CSMI, unknown driver", 6, Driver::text, "iaStor", 0, 0, 8, Port::ide, kKindNone},
};

std::string portPath(int port) { return "\\\\.\\Scsi" + std::to_string(port) + ":"; }

class ControllerKindTest : public DeviceTest {};

TEST_F(ControllerKindTest, KindByVersionDriverAndBusType) {
    for (const KindCase& c : kKindCases) {
        SCOPED_TRACE(c.what);
        simUninstallMachine();
        auto m = std::make_unique<SimMachine>();
        m->version = c.major | (0u << 8) | (2195u << 16);
        if (c.driver != Driver::noKey) {
            SimPortEntry& entry = simAddPort(*m, kPort, c.driver == Driver::text ? c.name : nullptr);
            if (c.driver == Driver::raw) simSetPortValue(entry, "Driver", c.rawType, c.name, c.rawSize);
        }
        std::shared_ptr<SimCsmiController> csmi;
        if (c.port == Port::ide && c.busType != kNoDevice) {
            SimScsiPortDescription d;
            if (c.busType >= 0) d.busType = uint8_t(c.busType);
            simAddScsiPort(*m, kPort, d);
        } else if (c.port != Port::ide) {
            SimCsmiDescription d;
            if (c.busType >= 0) d.adapterBusType = uint8_t(c.busType);
            if (c.port == Port::csmiNotAnswering) d.failures[1] = SimCsmiFailure{0, 1};
            csmi = std::make_shared<SimCsmiController>(d);
            simAddDevice(*m, portPath(kPort), csmi);
        }
        ASSERT_EQ(simInstallMachine(m.get()), 0u);

        EXPECT_EQ(resolveKind(kPort), c.expected);
        // Decided afresh: a second call reads and probes again and gives the same.
        EXPECT_EQ(resolveKind(kPort), c.expected);

        std::unique_lock<std::mutex> guard(m->countsLock);
        auto& asked = m->deviceRequests[simUpperPath(portPath(kPort))];
        if (c.major <= 5) {
            EXPECT_EQ(asked[kIoctlStorageQueryProperty], 0u) << "no bus-type probe below Windows 6";
        } else if (c.busType != kNoDevice) {
            EXPECT_EQ(asked[kIoctlStorageQueryProperty], 2u);
        }
        // Every probe handle (bus type, CSMI) is closed again at once.
        EXPECT_EQ(simOpenHandles(), 0u);
        if (csmi) {
            EXPECT_EQ(csmi->counters().opens, csmi->counters().closes);
            EXPECT_EQ(csmi->counters().malformed, 0u);
            bool probes = c.expected == kKindCsmiRaid || (c.expected == kKindNone && c.driver != Driver::noKey);
            EXPECT_EQ(csmi->counters().requests[1] != 0, probes) << "GET_DRIVER_INFO only when the steps give 0";
        }
        guard.unlock();
        simUninstallMachine();
    }
}

TEST_F(ControllerKindTest, KindFiveFollowsTheControllerFromCallToCall) {
    simAddPort(machine, kPort, "iaStor");
    auto csmi = std::make_shared<SimCsmiController>(csmiRaidController());
    simAddDevice(machine, portPath(kPort), csmi);
    install();
    EXPECT_EQ(resolveKind(kPort), kKindCsmiRaid);
    csmi->change([](SimCsmiDescription& d) { d.failures[1] = SimCsmiFailure{ERROR_NOT_SUPPORTED, 0}; });
    EXPECT_EQ(resolveKind(kPort), kKindNone);
    csmi->change([](SimCsmiDescription& d) { d.failures.clear(); });
    EXPECT_EQ(resolveKind(kPort), kKindCsmiRaid);
    csmi->change([](SimCsmiDescription& d) { d.adapterBusType = 11; });
    EXPECT_EQ(resolveKind(kPort), kKindStoragePort);
}

TEST_F(ControllerKindTest, AdapterBusTypeIsTheDescriptorsByteOr127) {
    addPort(0, "Atapi", 11);
    addPort(1, "Atapi", kQueryFails);
    addPort(2, "Atapi");  // no port device
    SimScsiPortDescription short8;
    short8.busType = 3;
    simAddPort(machine, 4, "Atapi");
    auto port4 = simAddScsiPort(machine, 4, short8);
    install();
    EXPECT_EQ(adapterBusType(0), 11);
    EXPECT_EQ(adapterBusType(1), 127);
    EXPECT_EQ(adapterBusType(2), 127);
    EXPECT_EQ(adapterBusType(4), 3);
    EXPECT_EQ(adapterBusType(9), 127);
    // A reply of given bytes: the bus type is byte 24 of whatever came back.
    std::vector<uint8_t> reply(32, 0);
    reply[24] = 8;
    port4->change([&](SimScsiPortDescription& d) { d.faults[kIoctlStorageQueryProperty].reply = reply; });
    EXPECT_EQ(adapterBusType(4), 8);
    port4->change([&](SimScsiPortDescription& d) {
        d.faults[kIoctlStorageQueryProperty] = SimRequestFault{0, 1117, {}};
    });
    EXPECT_EQ(adapterBusType(4), 127);
    EXPECT_EQ(port4->openHandles(), 0u);
}

TEST_F(ControllerKindTest, PortIoAddress) {
    simSetPortDword(simAddPort(machine, 0, "Atapi"), "IOAddress", 0x1F0);
    simSetPortDword(simAddPort(machine, 1, "Atapi"), "IOAddress", 0x170);
    simAddPort(machine, 2, "Atapi");  // no IOAddress
    const uint8_t two[2] = {0x70, 0x01};
    simSetPortValue(simAddPort(machine, 3, "Atapi"), "IOAddress", REG_BINARY, two, sizeof two);
    const uint8_t eight[8] = {0x70, 0x01, 0, 0, 0, 0, 0, 0};
    simSetPortValue(simAddPort(machine, 4, "Atapi"), "IOAddress", REG_QWORD, eight, sizeof eight);
    install();
    EXPECT_EQ(portIoAddress(0), 0x1F0u);
    EXPECT_EQ(portIoAddress(1), 0x170u);
    EXPECT_EQ(portIoAddress(2), 0u);
    EXPECT_EQ(portIoAddress(3), 0x170u);
    EXPECT_EQ(portIoAddress(4), 0u) << "a value that does not fit 4 bytes cannot be read";
    EXPECT_EQ(portIoAddress(5), 0u) << "no key";
}

}  // namespace
