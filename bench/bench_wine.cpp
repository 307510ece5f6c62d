// The benchmarks of the windows build, run under Wine: the shipped vlmide.dll loaded through the test host, as the
// agent loads it, and timed with this program's own loop (Debian has no Google Benchmark for mingw). Prints one
// result line per case (bench_cases.h); --short runs a few steps of each, as CI does; --placement=TEXT names where
// scripts/bench.sh ran the program and wineserver ("one core", "unpinned"), for the result lines;
// --count-requests only marks one refresh's wineserver requests for a run under WINEDEBUG=+server; --only=REGEX
// runs only the cases whose names it matches (the planted variants' figures).
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "bench_cases.h"
#include "machine/sim_vlstrutl.h"

int main(int argc, char** argv) {
    bool shortRun = false;
    std::string placement = "unpinned";
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) shortRun = true;
        if (std::strncmp(argv[i], "--placement=", 12) == 0) placement = argv[i] + 12;
        if (std::strncmp(argv[i], "--only=", 7) == 0) only = argv[i] + 7;
    }
    SubServiceControlFn control = nullptr;
    std::string message;
    if (loadSubService("", &control, &message) != 0) {
        std::fprintf(stderr, "vlmide_wine_bench: %s\n", message.c_str());
        return 2;
    }
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--count-requests") == 0) {
            if (!benchCountRequests(control, &message)) {
                std::fprintf(stderr, "vlmide_wine_bench: %s\n", message.c_str());
                return 1;
            }
            return 0;
        }
    int failures = 0;
    for (const BenchCase& c : benchCases(control, placement)) {
        if (!only.empty() && !std::regex_search(c.name, std::regex(only))) continue;
        if (!c.setUp(&message)) {
            std::fprintf(stderr, "vlmide_wine_bench: %s: %s\n", c.name.c_str(), message.c_str());
            c.tearDown();
            ++failures;
            continue;
        }
        BenchTotals totals;
        const unsigned steps = shortRun ? c.shortSteps : c.steps;
        for (unsigned i = 0; i < steps; ++i) c.step(&totals);
        c.tearDown();
        std::printf("%s\n", benchResultLine(c, totals, placement).c_str());
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}
