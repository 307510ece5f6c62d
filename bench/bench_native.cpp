// The native benchmarks under Google Benchmark. Each case runs a fixed number of paired steps (see bench_cases.h)
// and reports its ratio as a counter; --bench-results=FILE also writes the result lines that scripts/bench.sh
// reads, and --short runs a few steps of each, as CI does; --hung=FILE runs only the hung devices' measurement.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "entry/sub_service.h"
#include "hung_device_case.h"
#include "rom_scan_case.h"
#include "start_up_case.h"

namespace {

std::vector<std::string> g_lines;

}  // namespace

int main(int argc, char** argv) {
    // A request's delay is a sleep: without timer slack it wakes within microseconds of its deadline, as a device
    // answers within its latency, instead of the default 50 us late. Threads started later inherit it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    bool shortRun = false;
    std::string resultsPath, hungPath;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            shortRun = true;
        } else if (std::strncmp(argv[i], "--bench-results=", 16) == 0) {
            resultsPath = argv[i] + 16;
        } else if (std::strncmp(argv[i], "--hung=", 7) == 0) {
            hungPath = argv[i] + 7;
        } else {
            rest.push_back(argv[i]);
        }
    }
    // --hung=FILE: only the hung devices' runs (a minute and more), one line each.
    if (!hungPath.empty()) {
        std::ofstream out(hungPath);
        for (const std::string& line : hungDeviceRuns()) out << line << '\n';
        return 0;
    }
    int restCount = int(rest.size());
    benchmark::Initialize(&restCount, rest.data());

    std::vector<BenchCase> cases = benchCases(&SubServiceControl, "native");
    for (BenchCase& c : romScanCases()) cases.push_back(std::move(c));
    cases.push_back(startUpCase());
    for (const BenchCase& c : cases) {
        const unsigned steps = shortRun ? c.shortSteps : c.steps;
        benchmark::RegisterBenchmark(c.name.c_str(),
                                     [c](benchmark::State& state) {
                                         std::string message;
                                         if (!c.setUp(&message)) {
                                             state.SkipWithError(message.c_str());
                                             c.tearDown();
                                             return;
                                         }
                                         BenchTotals totals;
                                         for (auto _ : state) c.step(&totals);
                                         c.tearDown();
                                         state.counters["ratio"] = totals.ratio();
                                         state.counters["subject_us"] = totals.subjectMedian() / 1000.0;
                                         state.counters["baseline_us"] = totals.baselineMedian() / 1000.0;
                                         g_lines.push_back(benchResultLine(c, totals, "native"));
                                     })
            ->Iterations(steps)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (!resultsPath.empty()) {
        std::ofstream out(resultsPath);
        for (const std::string& line : g_lines) out << line << '\n';
    }
    return 0;
}
