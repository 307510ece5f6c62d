#include "hung_device_case.h"

#include <chrono>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench_cases.h"
#include "bench_machine.h"
#include "csmi/csmi_controller.h"
#include "drive/physical_drive_model.h"
#include "machine/request_faults.h"
#include "platform/csmi_layout.h"
#include "entry/sub_service.h"
#include "machine/sim_os.h"

namespace {

// The time-outs the requests carry: every CSMI request's header, and an ATA pass-through's own.
constexpr unsigned kCsmiRequestMs = 60000;
constexpr unsigned kPassThroughRequestMs = 10000;
constexpr unsigned kMostCommands = 16;
constexpr unsigned kCsmiHungPhys = 32;

// Sends `code` until one is answered with something else than 258 (or kMostCommands were sent), as a host that
// goes on polling does; the host's own wait is the whole of each command's time.
nlohmann::json commandsUntilAnswered(BenchSubService& service, WORD code, uint64_t start, unsigned most) {
    nlohmann::json commands = nlohmann::json::array();
    for (unsigned i = 0; i < most; ++i) {
        const uint64_t t0 = benchNow();
        const DWORD result = service.control(code, nullptr);
        const uint64_t t1 = benchNow();
        commands.push_back({{"code", code}, {"result", result}, {"ms", double(t1 - t0) / 1e6},
                            {"atMs", double(t1 - start) / 1e6}});
        if (result != 258) break;
    }
    return commands;
}

// A disk plugged into a CSMI controller's free phy whose IDENTIFY DEVICE waits the CSMI header's time-out before it
// is answered: the first wake after the plug identifies it.
std::string csmiIdentifyHangs() {
    BenchSubService service;
    std::string message;
    nlohmann::json line = {{"path", "CSMI: IDENTIFY DEVICE of a plugged disk over STP"},
                           {"requestMs", kCsmiRequestMs}};
    if (!benchStart(&SubServiceControl, benchCsmiMachineText(kCsmiHungPhys, kCsmiHungPhys - 1), &service, &message)) {
        line["error"] = message;
        return line.dump();
    }
    auto controller =
        std::dynamic_pointer_cast<SimCsmiController>(simFindDevice(*service.machine, simCsmiPortPath(0)));
    auto disk = service.machine->ataDisks["spare"];
    if (controller == nullptr || disk == nullptr) {
        line["error"] = "no CSMI controller or spare disk";
        benchStop(&service);
        return line.dump();
    }
    SimStpResponder answers = simAtaDiskStpResponder(disk);
    controller->change([&](SimCsmiDescription& d) {
        SimCsmiPhy& phy = d.phys[kCsmiHungPhys - 1];
        phy.deviceType = kCsmiDeviceEnd;
        phy.targetProtocols = kCsmiProtocolSata;
        phy.ata = [answers](const SimStpCommand& command, uint8_t* data, uint32_t length) {
            if (command.commandFis[2] == 0xEC) std::this_thread::sleep_for(std::chrono::milliseconds(kCsmiRequestMs));
            return answers(command, data, length);
        };
        ++phy.changeCount;
    });
    line["commands"] = commandsUntilAnswered(service, 5, benchNow(), kMostCommands);
    benchStop(&service);
    return line.dump();
}

// A solid-state disk whose READ LOG EXT (an ATA pass-through, which carries its own time-out) waits that time-out
// on every poll: each command that refreshes meets it.
std::string passThroughHangs() {
    BenchSubService service;
    std::string message;
    nlohmann::json line = {{"path", "ATA pass-through: READ LOG EXT of a solid-state disk, every poll"},
                           {"requestMs", kPassThroughRequestMs}};
    // Two disks, the second a solid-state one; every pass-through request of both waits the time-out.
    if (!benchStart(&SubServiceControl, benchMachineText(2, 2, 0), &service, &message)) {
        line["error"] = message;
        return line.dump();
    }
    for (auto& [path, device] : service.machine->devices) {
        auto drive = std::dynamic_pointer_cast<SimPhysicalDrive>(device);
        if (drive == nullptr) continue;
        drive->change([&](SimPhysicalDriveDescription& d) {
            DWORD code = 0;
            if (simRequestCodeByName("IOCTL_ATA_PASS_THROUGH", &code)) d.faults[code].delayMs = kPassThroughRequestMs;
        });
    }
    // Start polling (a refresh at once), then code 5 three times while the requests still hang; then the device
    // answers again within its latency, and the host's code 5 goes on until one is answered.
    const uint64_t start = benchNow();
    nlohmann::json commands = commandsUntilAnswered(service, 2, start, 1);
    for (const auto& c : commandsUntilAnswered(service, 5, start, 3)) commands.push_back(c);
    line["recoveredAtMs"] = double(benchNow() - start) / 1e6;
    for (auto& [path, device] : service.machine->devices) {
        auto drive = std::dynamic_pointer_cast<SimPhysicalDrive>(device);
        if (drive != nullptr) drive->change([](SimPhysicalDriveDescription& d) { d.faults.clear(); });
    }
    for (const auto& c : commandsUntilAnswered(service, 5, start, kMostCommands)) commands.push_back(c);
    line["commands"] = commands;
    benchStop(&service);
    return line.dump();
}

}  // namespace

std::vector<std::string> hungDeviceRuns() { return {passThroughHangs(), csmiIdentifyHangs()}; }
