#include "bench_machine.h"

#include <algorithm>
#include <cstdio>

#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"

namespace {

constexpr char kHostKey[] = "SOFTWARE\\VelmarStorage\\vlmide-bench";
constexpr DWORD kHourMs = 3600000;
constexpr unsigned kPorts = 64;

void deleteHostKey() {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kHostKey, &key) == ERROR_SUCCESS) {
        RegDeleteKeyA(key, "VLMIDE");
        RegCloseKey(key);
    }
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kHostKey);
}

// Standard IDE channels on ports 0 to count-1, primary and secondary by turns, in the hardware map and as adapters.
void addChannels(unsigned count, std::string* ports, std::string* adapters) {
    for (unsigned p = 0; p < count; ++p) {
        const char* sep = p == 0 ? "" : ",";
        *ports += std::string(sep) + "{\"port\":" + std::to_string(p) +
                  ",\"driver\":\"atapi\",\"ioAddress\":" + (p % 2 == 0 ? "496" : "368") + "}";
        *adapters += std::string(sep) + "{\"port\":" + std::to_string(p) + ",\"busType\":\"atapi\"}";
    }
}

}  // namespace

std::string benchMachineText(unsigned disks, unsigned ssdEvery, unsigned delayMs) {
    // The enumeration manages ports 0 to 63: beyond 128 disks a channel has devices at targets 2 and 3 too.
    const unsigned channels = std::min(kPorts, (disks + 1) / 2);
    std::string ports, adapters, ataDisks, drives, wearLogs;
    addChannels(channels, &ports, &adapters);
    std::string faults;
    if (delayMs != 0) {
        std::string delay = ",\"delayMs\":" + std::to_string(delayMs) + "}";
        faults = ",\"faults\":[{\"request\":\"SMART_SEND_DRIVE_COMMAND\"" + delay +
                 ",{\"request\":\"IOCTL_ATA_PASS_THROUGH\"" + delay + "]";
    }
    for (unsigned n = 0; n < disks; ++n) {
        const char* sep = n == 0 ? "" : ",";
        const std::string name = std::string("d").append(std::to_string(n));
        const bool ssd = ssdEvery != 0 && n % ssdEvery == ssdEvery - 1;
        ataDisks += std::string(sep) + "\"" + name + "\":{\"model\":\"BENCH " + (ssd ? "SSD" : "DISK") +
                    "\",\"serial\":\"B" + std::to_string(n) + "\",\"firmware\":\"1.0\",\"sectors28\":39100223" +
                    (ssd ? ",\"transport\":\"serial\",\"rotationRate\":\"ssd\"" : "") + "}";
        drives += std::string(sep) + "{\"number\":" + std::to_string(n) +
                  ",\"port\":" + std::to_string((n / 2) % kPorts) +
                  ",\"target\":" + std::to_string(n % 2 + 2 * (n / (2 * kPorts))) + ",\"disk\":\"" + name + "\"" +
                  faults + "}";
        if (ssd) {
            wearLogs += std::string(wearLogs.empty() ? "" : ",") + "\"" + name +
                        "\":{\"page\":{\"powerOnHours\":8000,\"enduranceUsed\":4000}}";
        }
    }
    return "{\"windows\":{\"major\":6,\"minor\":1},\"scsiPorts\":[" + ports + "],\"scsiAdapters\":[" + adapters +
           "],\"ataDisks\":{" + ataDisks + "},\"wearLogs\":{" + wearLogs + "},\"physicalDrives\":[" + drives + "]}";
}

std::string benchLargestMachineText() {
    // Ports 0 to 61: standard channels of four devices each (targets 0 to 3), drives 0 to 247.
    constexpr unsigned kChannels = 62, kChannelDrives = 248, kCsmiPort = 62, kPhys = 32;
    std::string ports, adapters, ataDisks, drives, phys;
    addChannels(kChannels, &ports, &adapters);
    auto disk = [&](const std::string& name, unsigned n) {
        ataDisks += std::string(ataDisks.empty() ? "" : ",") + "\"" + name +
                    "\":{\"model\":\"BENCH DISK\",\"serial\":\"L" + std::to_string(n) +
                    "\",\"firmware\":\"1.0\",\"sectors28\":39100223,\"transport\":\"serial\"}";
    };
    for (unsigned n = 0; n < kChannelDrives; ++n) {
        const std::string name = std::string("d").append(std::to_string(n));
        disk(name, n);
        drives += std::string(n == 0 ? "" : ",") + "{\"number\":" + std::to_string(n) +
                  ",\"port\":" + std::to_string((n / 2) % kChannels) +
                  ",\"target\":" + std::to_string(n % 2 + 2 * (n / (2 * kChannels))) + ",\"disk\":\"" + name + "\"}";
    }
    // The CSMI controller on port 62: 32 phys with a disk each, and its volumes as the drives up to 254 that the
    // XIDE controller (port 63) does not take.
    for (unsigned i = 0; i < kPhys; ++i) {
        const std::string name = std::string("phy").append(std::to_string(i));
        disk(name, 1000 + i);
        char address[17];
        std::snprintf(address, sizeof address, "5000C500123456%02X", i);
        phys += std::string(i == 0 ? "" : ",") + "{\"portId\":" + std::to_string(i) +
                ",\"linkRate\":\"3.0\",\"deviceType\":\"endDevice\",\"targetProtocols\":[\"sata\"]," +
                "\"sasAddress\":\"" + address + "\",\"disk\":\"" + name + "\"}";
    }
    // Its three volumes are mirrors of two phys' disks each.
    std::string sets;
    for (unsigned set = 0; set < 3; ++set) {
        std::string members;
        for (unsigned i = 2 * set; i < 2 * set + 2; ++i) {
            char address[17];
            std::snprintf(address, sizeof address, "5000C500123456%02X", i & 0xFFu);
            members += std::string(members.empty() ? "" : ",") + "{\"model\":\"BENCH DISK\",\"firmware\":\"1.0\"," +
                       "\"serialNumber\":\"L" + std::to_string(1000 + i) + "\",\"sasAddress\":\"" + address +
                       "\",\"status\":0,\"usage\":0}";
        }
        sets += std::string(set == 0 ? "" : ",") + "{\"capacityMb\":19091,\"stripeSizeKb\":64,\"raidType\":1," +
                "\"status\":0,\"drives\":[" + members + "]}";
    }
    constexpr unsigned kLastCsmiDrive = 250;
    for (unsigned n = kChannelDrives; n <= kLastCsmiDrive; ++n)
        drives += ",{\"number\":" + std::to_string(n) + ",\"port\":" + std::to_string(kCsmiPort) +
                  ",\"target\":" + std::to_string(n - kChannelDrives) + "}";
    std::string csmi =
        "{\"port\":62,\"driverName\":\"iaStor\",\"adapterBusType\":\"raid\","
        "\"driverInfo\":{\"name\":\"iaStor\",\"description\":\"Velmar SATA RAID\","
        "\"revision\":[8,9,0,1023]},\"config\":{\"boardId\":\"0x32271E27\","
        "\"serialNumber\":\"QX0042\",\"revision\":[5,2,7,1],\"busType\":3,"
        "\"pci\":{\"bus\":0,\"device\":31,\"function\":2}},\"phys\":[" +
        phys + "],\"raid\":{\"maxDrivesPerSet\":32,\"maxRaidSets\":3,\"sets\":[" + sets + "]}}";
    // The XIDE controller on port 63: four member disks in two mirrors, its logical drives as drives 251 to 254,
    // and its option ROM in the last of the 96 places the scan reads, so that start-up reads them all.
    std::string members;
    for (unsigned m = 0; m < 4; ++m) {
        const std::string name = std::string("member").append(std::to_string(m));
        disk(name, 2000 + m);
        members += std::string(m == 0 ? "" : ",") + "{\"device\":" + std::to_string(m) + ",\"disk\":\"" + name + "\"}";
    }
    for (unsigned n = kLastCsmiDrive + 1; n <= 254; ++n)
        drives += ",{\"number\":" + std::to_string(n) +
                  ",\"port\":63,\"target\":" + std::to_string(n - kLastCsmiDrive - 1) + "}";
    std::string xide =
        "{\"port\":63,\"controller\":{\"pciBus\":0,\"pciDevice\":31,\"pciFunction\":1,"
        "\"pciId\":\"0x007E1D5A\"},\"members\":[" +
        members +
        "],\"logicalDrives\":["
        "{\"index\":0,\"level\":\"raid1\",\"stripe\":128,\"size\":81920000,"
        "\"members\":[{\"device\":0},{\"device\":1}]},"
        "{\"index\":1,\"level\":\"raid1\",\"stripe\":128,\"size\":81920000,"
        "\"members\":[{\"device\":2},{\"device\":3}]}]}";
    std::string rom = "{\"address\":" + std::to_string(0xEF800) +
                      ",\"rom\":{\"signature\":\"MegaRAID\",\"marker\":\"IDE RAID BIOS Version \","
                      "\"version\":\"2.31\",\"length\":4}}";
    return "{\"windows\":{\"major\":6,\"minor\":1},\"scsiPorts\":[" + ports +
           ",{\"port\":63,\"driver\":\"MegaIDE\"}],\"scsiAdapters\":[" + adapters + "],\"ataDisks\":{" + ataDisks +
           "},\"csmiControllers\":[" + csmi + "],\"xideControllers\":[" + xide + "],\"physicalMemory\":[" + rom +
           "],\"physicalDrives\":[" + drives + "]}";
}

std::string benchCsmiMachineText(unsigned phys, unsigned attached) {
    std::string ataDisks, phyText;
    for (unsigned i = 0; i < phys; ++i) {
        char address[17];
        std::snprintf(address, sizeof address, "5000C500123456%02X", unsigned(i & 0xFFu));
        phyText += std::string(i == 0 ? "" : ",") + "{\"portId\":" + std::to_string(i) + ",\"linkRate\":\"3.0\"";
        if (i < attached) {
            const std::string name = std::string("phy").append(std::to_string(i));
            ataDisks += std::string(ataDisks.empty() ? "" : ",") + "\"" + name +
                        "\":{\"model\":\"BENCH DISK\",\"serial\":\"C" + std::to_string(i) +
                        "\",\"firmware\":\"1.0\",\"sectors28\":39100223,\"transport\":\"serial\"}";
            phyText += ",\"deviceType\":\"endDevice\",\"targetProtocols\":[\"sata\"],\"sasAddress\":\"" +
                       std::string(address) + "\",\"disk\":\"" + name + "\"";
        }
        phyText += "}";
    }
    // The disk a case plugs into a free phy.
    ataDisks += std::string(ataDisks.empty() ? "" : ",") +
                "\"spare\":{\"model\":\"BENCH SPARE\",\"serial\":\"S1\",\"firmware\":\"1.0\","
                "\"sectors28\":39100223,\"transport\":\"serial\"}";
    std::string csmi =
        "{\"port\":0,\"driverName\":\"iaStor\",\"adapterBusType\":\"raid\","
        "\"driverInfo\":{\"name\":\"iaStor\",\"description\":\"Velmar SATA RAID\","
        "\"revision\":[8,9,0,1023]},\"config\":{\"boardId\":\"0x32271E27\","
        "\"serialNumber\":\"QX0043\",\"revision\":[5,2,7,1],\"busType\":3,"
        "\"pci\":{\"bus\":0,\"device\":31,\"function\":2}},\"phys\":[" +
        phyText + "]}";
    // Discovery finds the controller's disks through the physical drive on its port.
    return "{\"windows\":{\"major\":6,\"minor\":1},\"ataDisks\":{" + ataDisks + "},\"csmiControllers\":[" + csmi +
           "],\"physicalDrives\":[{\"number\":0,\"port\":0,\"target\":0}]}";
}

bool benchStart(SubServiceControlFn control, const std::string& machineText, BenchSubService* service,
                std::string* message, BenchStartTimes* times) {
    service->control = control;
    std::string error;
    service->machine = simLoadMachineText(machineText, ".", error);
    if (!service->machine) {
        *message = "machine: " + error;
        return false;
    }
    if (simInstallMachine(service->machine.get()) != 0) {
        *message = "the machine's hardware map could not be written";
        return false;
    }
    deleteHostKey();
    HKEY config = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VelmarStorage\\vlmide-bench\\VLMIDE", 0, nullptr,
                        REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &config, &disposition) != ERROR_SUCCESS) {
        *message = "the host key could not be created";
        return false;
    }
    DWORD timeoutMs = kHourMs;
    RegSetValueExA(config, "Timeout", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&timeoutMs), sizeof timeoutMs);
    RegCloseKey(config);
    RegOpenKeyA(HKEY_LOCAL_MACHINE, kHostKey, &service->hostKey);
    const uint64_t cpu0 = simThreadCpuNanoseconds(), device0 = simThreadDeviceCpuNanoseconds();
    DWORD result = control(1, &service->hostKey);
    if (times != nullptr) {
        times->cpuNs = simThreadCpuNanoseconds() - cpu0;
        times->deviceCpuNs = simThreadDeviceCpuNanoseconds() - device0;
    }
    simClearEvents();
    if (result != 0) {
        *message = "start-up returned " + std::to_string(result);
        return false;
    }
    return true;
}

void benchStop(BenchSubService* service) {
    if (service->control != nullptr) service->control(4, nullptr);
    if (service->hostKey != nullptr) RegCloseKey(service->hostKey);
    service->hostKey = nullptr;
    deleteHostKey();
    simUninstallMachine();
    simClearEvents();
    service->machine.reset();
}
