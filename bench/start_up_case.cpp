#include "start_up_case.h"

#include <cstring>
#include <memory>
#include <vector>

#include "bench_machine.h"
#include "discovery/option_rom.h"
#include "entry/sub_service.h"
#include "platform/vlstrutl.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"

namespace {

void keepResult(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

}  // namespace

BenchCase startUpCase() {
    struct State {
        std::string text = benchLargestMachineText();
        std::vector<BYTE> window = std::vector<BYTE>(kRomWindowSize);
    };
    auto state = std::make_shared<State>();
    BenchCase c = benchCaseNamed(
        "start-up of the largest machine (code 1), CPU time / its reads and the devices' answers", "at most 3", 3, 20,
        1);
    c.setUp = [=](std::string*) {
        simMeasureDeviceCpu(true);
        return true;
    };
    c.step = [=](BenchTotals* totals) {
        BenchSubService service;
        BenchStartTimes times;
        std::string message;
        // The reads, bare, on the machine start-up reads, before or after it by turns.
        auto readAll = [&] {
            const uint64_t r0 = simThreadCpuNanoseconds();
            for (DWORD address = kRomAreaStart; address < kRomAreaEnd; address += kRomStep) {
                std::memset(state->window.data(), 0, kRomWindowSize);
                ReadPhysMem(address, kRomWindowSize, state->window.data());
                keepResult(state->window.data());
            }
            return simThreadCpuNanoseconds() - r0;
        };
        const bool readsFirst = totals->steps() % 2 == 0;
        uint64_t reads = 0;
        if (readsFirst) {
            // The machine the reads read is start-up's, installed by benchStart: loaded bare first.
            std::string error;
            auto machine = simLoadMachineText(state->text, ".", error);
            if (machine == nullptr || simInstallMachine(machine.get()) != 0) return;
            reads = readAll();
            simUninstallMachine();
        }
        if (!benchStart(&SubServiceControl, state->text, &service, &message, &times)) {
            benchStop(&service);
            return;
        }
        if (!readsFirst) reads = readAll();
        totals->add(double(times.cpuNs), double(reads + times.deviceCpuNs));
        totals->fact("readsCpuNs", double(reads));
        totals->fact("devicesCpuNs", double(times.deviceCpuNs));
        benchStop(&service);
    };
    c.tearDown = [] { simMeasureDeviceCpu(false); };
    return c;
}
