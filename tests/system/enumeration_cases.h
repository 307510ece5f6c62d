// The enumeration cases that both builds run: the native system tests over the project's Win32 layer and the
// Windows test program under Wine, each on the same machines. Test code only.
#pragma once

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dataset/records.h"
#include "machine/machine_file.h"
#include "scsi/scsi_port_model.h"

namespace enumeration_cases {

constexpr DWORD kWin4 = 0x05650004;  // 4.0 build 1381
constexpr DWORD kWin5 = 0x0A280105;  // 5.1 build 2600
constexpr DWORD kWin6 = 0x1DB10106;  // 6.1 build 7601
constexpr uint8_t kBusAtapi = 2;
constexpr uint8_t kBusAta = 3;
constexpr uint8_t kBusRaid = 8;
constexpr uint8_t kBusSata = 11;
inline const char kStandard[] = "Standard IDE Controller";
inline const char kAta100[] = "Velmar ATA/100 IDE Controller";
inline const char kUnknown[] = "Unknown IDE Controller";
inline const char kQx[] = "QX 6-Port SATA RAID Controller";

struct PortSpec {
    int port;
    const char* driver;                // null: no Driver value
    DWORD ioAddress = 0;               // 0: no IOAddress value
    std::optional<uint8_t> busType{};  // none: no port device, the adapter cannot be asked
};

struct Controller {
    DWORD kind;
    BYTE primary;
    BYTE secondary;
    BYTE index;
    std::string model;
    bool operator==(const Controller&) const = default;
};

struct PairingCase {
    const char* name;
    DWORD version;
    std::vector<PortSpec> ports;
    std::vector<Controller> controllers;
};

inline void addPorts(SimMachine& machine, DWORD version, const std::vector<PortSpec>& ports) {
    machine.version = version;
    for (const PortSpec& p : ports) {
        SimPortEntry& entry = simAddPort(machine, p.port, p.driver);
        if (p.ioAddress != 0) simSetPortDword(entry, "IOAddress", p.ioAddress);
        if (p.busType) {
            SimScsiPortDescription adapter;
            adapter.busType = *p.busType;
            simAddScsiPort(machine, p.port, adapter);
        }
    }
}

inline std::vector<Controller> listed(const DataSet& dataSet) {
    std::vector<Controller> found;
    for (ControllerRecord* c = dataSet.controllers; c != nullptr; c = c->next)
        found.push_back({c->kind, c->primaryPort, c->secondaryPort, c->published.controllerIndex,
                         std::string(c->published.model, strnlen(c->published.model, sizeof c->published.model))});
    return found;
}

inline std::string describe(const std::vector<Controller>& list) {
    std::string text;
    for (const Controller& e : list)
        text += "{kind " + std::to_string(e.kind) + " ports " + std::to_string(e.primary) + "/" +
                std::to_string(e.secondary) + " index " + std::to_string(e.index) + " " + e.model + "} ";
    return text.empty() ? "none" : text;
}

inline const std::vector<PairingCase>& pairingCases() {
    static const std::vector<PairingCase> cases = {
        {"two Atapi channels, Windows 5", kWin5, {{0, "Atapi"}, {1, "Atapi"}}, {{1, 0, 1, 0, kStandard}}},
        {"Atapi, MegaIDE, Atapi, a port of no kind",
         kWin5,
         {{0, "Atapi"}, {1, "MegaIDE"}, {2, "Atapi"}, {3, "foo"}},
         {{1, 0, 255, 0, kStandard}, {3, 1, 255, 1, kUnknown}, {1, 2, 255, 2, kStandard}}},
        {"three rkv64xx ports",
         kWin5,
         {{4, "rkv64xx"}, {5, "rkv64xx"}, {6, "rkv64xx"}},
         {{2, 4, 5, 0, kAta100}, {2, 6, 255, 1, kAta100}}},
        {"rkv64xx pairs by kind on Windows 4 whatever the I/O base",
         kWin4,
         {{0, "rkv64xx", 0x1F0}, {1, "rkv64xx", 0x1F0}},
         {{2, 0, 1, 0, kAta100}}},
        {"Windows 4, a lone secondary channel", kWin4, {{0, "Atapi", 0x170}}, {{1, 255, 0, 0, kStandard}}},
        {"Windows 4, 0x1F0 then 0x170", kWin4, {{0, "Atapi", 0x1F0}, {1, "Atapi", 0x170}}, {{1, 0, 1, 0, kStandard}}},
        {"Windows 4, 0x1F0 on both",
         kWin4,
         {{0, "Atapi", 0x1F0}, {1, "Atapi", 0x1F0}},
         {{1, 0, 255, 0, kStandard}, {1, 1, 255, 1, kStandard}}},
        {"Windows 4, a pair then a lone secondary",
         kWin4,
         {{0, "Atapi", 0x1F0}, {1, "vlmatapi", 0x170}, {2, "Atapi", 0x170}},
         {{1, 0, 1, 0, kStandard}, {1, 255, 2, 1, kStandard}}},
        {"Windows 4, a secondary I/O base on another kind does not pair",
         kWin4,
         {{0, "Atapi", 0x1F0}, {1, "rkv64xx", 0x170}},
         {{1, 0, 255, 0, kStandard}, {2, 1, 255, 1, kAta100}}},
        {"Windows 5 pairs by kind whatever the I/O base",
         kWin5,
         {{0, "Atapi", 0x170}, {1, "Atapi", 0x1F0}},
         {{1, 0, 1, 0, kStandard}}},
        {"Windows 5 asks no adapter: a SATA adapter run by Atapi is a channel",
         kWin5,
         {{0, "Atapi", 0, kBusSata}, {1, "Atapi", 0, kBusSata}},
         {{1, 0, 1, 0, kStandard}}},
        {"Windows 6, channels reporting BusTypeAta are adapters",
         kWin6,
         {{0, "Atapi", 0, kBusAta}, {1, "Atapi", 0, kBusAta}},
         {{6, 0, 255, 0, kStandard}, {6, 1, 255, 1, kStandard}}},
        {"Windows 6, channels reporting another bus type pair",
         kWin6,
         {{0, "Atapi", 0, kBusAtapi}, {1, "Atapi", 0, kBusRaid}},
         {{1, 0, 1, 0, kStandard}}},
        {"Windows 6, channels that cannot be asked pair by driver",
         kWin6,
         {{0, "Atapi"}, {1, "Atapi"}},
         {{1, 0, 1, 0, kStandard}}},
        {"Windows 6, a channel next to a SATA adapter stays alone",
         kWin6,
         {{0, "Atapi", 0, kBusAtapi}, {1, "Atapi", 0, kBusSata}},
         {{1, 0, 255, 0, kStandard}, {6, 1, 255, 1, kStandard}}},
        {"Windows 6, SATA bus type beats the MegaIDE driver",
         kWin6,
         {{3, "MegaIDE", 0, kBusSata}},
         {{6, 3, 255, 0, kStandard}}},
        {"Windows 6, an adapter without a Driver value",
         kWin6,
         {{2, nullptr, 0, kBusAta}},
         {{6, 2, 255, 0, kStandard}}},
        {"a gap keeps two channels apart",
         kWin5,
         {{0, "Atapi"}, {2, "Atapi"}},
         {{1, 0, 255, 0, kStandard}, {1, 2, 255, 1, kStandard}}},
        {"a port without a Driver value keeps two channels apart",
         kWin5,
         {{0, "Atapi"}, {1, nullptr}, {2, "Atapi"}},
         {{1, 0, 255, 0, kStandard}, {1, 2, 255, 1, kStandard}}},
        {"the last managed port pairs with port 64",
         kWin5,
         {{63, "Atapi"}, {64, "Atapi"}},
         {{1, 63, 64, 0, kStandard}}},
        {"port 64 alone is never looked at", kWin5, {{64, "Atapi"}, {70, "rkv64xx"}}, {}},
        {"no port with a kind", kWin6, {{0, "storahci", 0, kBusRaid}, {1, "iaStor"}}, {}},
        {"no port at all", kWin6, {}, {}},
    };
    return cases;
}

// The machine of tests/machines/controller-kinds.json: two Atapi channels and an rkv64xx pair whose adapters
// report neither ATA nor SATA, a storage-port adapter reporting BusTypeSata, a CSMI controller reporting
// BusTypeRAID. What each Windows version makes of it.
struct VersionCase {
    DWORD version;
    std::vector<DWORD> kinds;  // resolveKind of ports 0 to 6
    std::vector<Controller> controllers;
};

// The controller-kinds machine's CSMI controller as enumeration leaves it: its identity from the CSMI library, its
// own handle, and no PCI slot known for the others.
inline void expectControllerKindsCsmiIdentity(const DataSet& dataSet) {
    const ControllerRecord* csmi = dataSet.controllers;
    while (csmi != nullptr && csmi->kind != kKindCsmiRaid) csmi = csmi->next;
    ASSERT_NE(csmi, nullptr);
    EXPECT_STREQ(csmi->published.firmwareVersion, "5.2.1.7");
    EXPECT_STREQ(csmi->published.serialNumber, "QX0042");
    EXPECT_EQ(csmi->published.pciSlot, 6u);
    ASSERT_NE(csmi->controllerHandle, nullptr);
    EXPECT_EQ(csmi->controllerHandle->scsiAddress.PortNumber, 5);
    for (const ControllerRecord* k = dataSet.controllers; k != nullptr; k = k->next) {
        if (k == csmi) continue;
        EXPECT_EQ(k->published.pciSlot, kUnknown32);
    }
}

inline const std::vector<VersionCase>& controllerKindsMachine() {
    static const std::vector<VersionCase> cases = {
        {kWin6,
         {1, 1, 2, 2, 6, 5, 0},
         {{1, 0, 1, 0, kStandard}, {2, 2, 3, 1, kAta100}, {6, 4, 255, 2, kStandard}, {5, 5, 255, 3, kQx}}},
        {kWin5, {1, 1, 2, 2, 0, 5, 0}, {{1, 0, 1, 0, kStandard}, {2, 2, 3, 1, kAta100}, {5, 5, 255, 2, kQx}}},
        {kWin4, {1, 1, 2, 2, 0, 5, 0}, {{1, 0, 1, 0, kStandard}, {2, 2, 3, 1, kAta100}, {5, 5, 255, 2, kQx}}},
    };
    return cases;
}

inline std::string machinesDirectory() {
    std::string file = __FILE__;  // this header's directory is tests/system, however it was included
    return file.substr(0, file.find_last_of("/\\")) + "/../machines";
}

// The machine file with its Windows version replaced; null with the loader's message on a mistake.
inline std::unique_ptr<SimMachine> loadMachine(const std::string& name, DWORD version, std::string& error) {
    std::ifstream file(machinesDirectory() + "/" + name);
    if (!file) {
        error = "cannot read " + machinesDirectory() + "/" + name;
        return nullptr;
    }
    std::stringstream text;
    text << file.rdbuf();
    nlohmann::json document = nlohmann::json::parse(text.str(), nullptr, false);
    if (document.is_discarded()) {
        error = name + ": not JSON";
        return nullptr;
    }
    document.erase("windows");
    document["version"] = version;
    return simLoadMachineJson(document, machinesDirectory(), error);
}

}  // namespace enumeration_cases
