// How long one refresh of a large machine takes: 64 IDE channels paired into 32 controllers, 128 parallel disks,
// each polled once per refresh (SMART RETURN STATUS through the simulated drive) and published. Everything between
// a command wake and its acknowledgement has to fit into the host's 5000 ms handshake limit; a refresh is most of
// that.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "entry/sub_service.h"
#include "health/refresh.h"
#include "machine_file.h"
#include "sim_os.h"
#include "sim_vlstrutl.h"

namespace {

constexpr int kPorts = 64;
constexpr int kDrives = 128;

std::string largeMachine() {
    std::string ports, adapters, drives;
    for (int p = 0; p < kPorts; ++p) {
        const char* sep = p == 0 ? "" : ",";
        ports += std::string(sep) + "{\"port\":" + std::to_string(p) + ",\"driver\":\"atapi\",\"ioAddress\":" +
                 (p % 2 == 0 ? "496" : "368") + "}";
        adapters += std::string(sep) + "{\"port\":" + std::to_string(p) + ",\"busType\":\"atapi\"}";
    }
    for (int n = 0; n < kDrives; ++n) {
        drives += std::string(n == 0 ? "" : ",") + "{\"number\":" + std::to_string(n) + ",\"port\":" +
                  std::to_string(n / 2) + ",\"target\":" + std::to_string(n % 2) +
                  ",\"disk\":{\"model\":\"BENCH DISK\",\"serial\":\"B" + std::to_string(n) +
                  "\",\"firmware\":\"1.0\",\"sectors28\":39100223}}";
    }
    return "{\"windows\":{\"major\":6,\"minor\":1},\"scsiPorts\":[" + ports + "],\"scsiAdapters\":[" + adapters +
           "],\"physicalDrives\":[" + drives + "]}";
}

void BM_RefreshLargeMachine(benchmark::State& state) {
    std::string error;
    std::unique_ptr<SimMachine> machine = simLoadMachineText(largeMachine(), ".", error);
    if (!machine) {
        state.SkipWithError(error.c_str());
        return;
    }
    simInstallMachine(machine.get());
    HKEY host = nullptr;
    DWORD disposition = 0;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench\\Host\\VLMIDE", 0, nullptr, REG_OPTION_VOLATILE,
                    KEY_ALL_ACCESS, nullptr, &host, &disposition);
    DWORD timeoutMs = 3600000;
    RegSetValueExA(host, "Timeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&timeoutMs), 4);
    RegCloseKey(host);
    RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Bench\\Host", &host);

    static SubServiceContext context{};
    if (startSubService(&context, &host) != 0) {
        state.SkipWithError("start-up failed");
        return;
    }
    // The worker stays idle: the benchmark runs the refresh itself, as the worker does under the mutex.
    unsigned disks = 0;
    for (const ControllerRecord* c = context.dataSet.controllers; c != nullptr; c = c->next)
        for (const AtaDiskRecord* d = c->disks; d != nullptr; d = d->next) ++disks;
    for (auto _ : state) benchmark::DoNotOptimize(refresh(&context.dataSet, false));
    state.counters["disks"] = disks;
    state.counters["refreshes/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    stopSubService(&context);
    RegCloseKey(host);
    simUninstallMachine();
    simClearEvents();
}

BENCHMARK(BM_RefreshLargeMachine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
