#include "bench_machine.h"

#include <algorithm>

#include "machine_file.h"
#include "sim_os.h"
#include "sim_vlstrutl.h"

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

}  // namespace

std::string benchMachineText(unsigned disks, unsigned ssdEvery, unsigned delayMs) {
    // The enumeration manages ports 0 to 63: beyond 128 disks a channel has devices at targets 2 and 3 too.
    const unsigned channels = std::min(kPorts, (disks + 1) / 2);
    std::string ports, adapters, ataDisks, drives, wearLogs;
    for (unsigned p = 0; p < channels; ++p) {
        const char* sep = p == 0 ? "" : ",";
        ports += std::string(sep) + "{\"port\":" + std::to_string(p) + ",\"driver\":\"atapi\",\"ioAddress\":" +
                 (p % 2 == 0 ? "496" : "368") + "}";
        adapters += std::string(sep) + "{\"port\":" + std::to_string(p) + ",\"busType\":\"atapi\"}";
    }
    std::string faults;
    if (delayMs != 0) {
        std::string delay = ",\"delayMs\":" + std::to_string(delayMs) + "}";
        faults = ",\"faults\":[{\"request\":\"SMART_SEND_DRIVE_COMMAND\"" + delay +
                 ",{\"request\":\"IOCTL_ATA_PASS_THROUGH\"" + delay + "]";
    }
    for (unsigned n = 0; n < disks; ++n) {
        const char* sep = n == 0 ? "" : ",";
        const std::string name = "d" + std::to_string(n);
        const bool ssd = ssdEvery != 0 && n % ssdEvery == ssdEvery - 1;
        ataDisks += std::string(sep) + "\"" + name + "\":{\"model\":\"BENCH " + (ssd ? "SSD" : "DISK") +
                    "\",\"serial\":\"B" + std::to_string(n) + "\",\"firmware\":\"1.0\",\"sectors28\":39100223" +
                    (ssd ? ",\"transport\":\"serial\",\"rotationRate\":\"ssd\"" : "") + "}";
        drives += std::string(sep) + "{\"number\":" + std::to_string(n) + ",\"port\":" + std::to_string((n / 2) % kPorts) +
                  ",\"target\":" + std::to_string(n % 2 + 2 * (n / (2 * kPorts))) + ",\"disk\":\"" + name + "\"" + faults + "}";
        if (ssd) {
            wearLogs += std::string(wearLogs.empty() ? "" : ",") + "\"" + name +
                        "\":{\"page\":{\"powerOnHours\":8000,\"enduranceUsed\":4000}}";
        }
    }
    return "{\"windows\":{\"major\":6,\"minor\":1},\"scsiPorts\":[" + ports + "],\"scsiAdapters\":[" + adapters +
           "],\"ataDisks\":{" + ataDisks + "},\"wearLogs\":{" + wearLogs + "},\"physicalDrives\":[" + drives +
           "]}";
}

bool benchStart(SubServiceControlFn control, const std::string& machineText, BenchSubService* service,
                std::string* message) {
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
    DWORD result = control(1, &service->hostKey);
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
