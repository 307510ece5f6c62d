// The checker of random histories in CI: a fixed list of seeds, then new seeds for a short time (the first seed
// printed first, so that a failure can be run again), and every shrunk history under tests/machines/histories.
// VLMIDE_HISTORY_SECONDS sets the time of new seeds (scripts/history_check.sh runs an hour), VLMIDE_HISTORY_SEED
// the first seed, VLMIDE_HISTORY_DIR where failing histories are written once shrunk (default: the working
// directory's histories/), VLMIDE_HISTORY_STOP=1 stops at the first failure.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "history_checker.h"

namespace {

unsigned long historyEnv(const char* name, unsigned long otherwise) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : otherwise;
}

std::string historyDir() {
    const char* dir = std::getenv("VLMIDE_HISTORY_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "histories";
}

void printFigures(const char* what, const HistoryFigures& f, double seconds) {
    std::printf("%s: %llu histories, %llu steps, %llu request faults armed (%llu firings), %llu Win32 layer faults, "
                "%llu quiet poll pairs compared, %.1f s\n",
                what, static_cast<unsigned long long>(f.histories), static_cast<unsigned long long>(f.steps),
                static_cast<unsigned long long>(f.recordFaults), static_cast<unsigned long long>(f.firings),
                static_cast<unsigned long long>(f.layerFaults), static_cast<unsigned long long>(f.quietPairs),
                seconds);
    std::fflush(stdout);
}

// Shrinks a failure, writes it and reports it as the test's failure.
void reportFailure(uint64_t seed, const HistoryCase& history, const std::string& failure, uint64_t histories) {
    HistoryCase shrunk = shrinkHistory(history, failure);
    std::string again = runHistory(shrunk);
    std::filesystem::create_directories(historyDir());
    std::string path = historyDir() + "/seed-" + std::to_string(seed) + ".json";
    std::ofstream(path) << historyFile(shrunk).dump(2) << "\n";
    ADD_FAILURE() << "seed " << seed << " failed after " << histories << " histories, shrunk from "
                  << history.steps.size() << " to " << shrunk.steps.size() << " steps, written to " << path << "\n"
                  << (again.empty() ? failure : again);
}

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Seeds that once found a fault stay in the list. The list runs in three parts, so that a tree's tests spread
// them over its processors (under the sanitizers the list takes minutes, and would run alone at the end).
struct HistorySeedRange {
    uint64_t first, last;
};

class HistoryFixedSeeds : public ::testing::TestWithParam<HistorySeedRange> {};

TEST_P(HistoryFixedSeeds, Converge) {
    HistoryFigures figures;
    auto start = Clock::now();
    for (uint64_t seed = GetParam().first; seed <= GetParam().last; ++seed) {
        HistoryCase history = generateHistory(seed);
        std::string failure = runHistory(history, &figures);
        if (!failure.empty()) {
            reportFailure(seed, history, failure, figures.histories);
            if (historyEnv("VLMIDE_HISTORY_STOP", 0) != 0) break;
        }
    }
    const std::string what = "fixed seeds " + std::to_string(GetParam().first) + " to " + std::to_string(GetParam().last);
    printFigures(what.c_str(), figures, since(start));
}

INSTANTIATE_TEST_SUITE_P(HistoryCheck, HistoryFixedSeeds,
                         ::testing::Values(HistorySeedRange{1, 500}, HistorySeedRange{501, 1000},
                                           HistorySeedRange{1001, 1500}),
                         [](const ::testing::TestParamInfo<HistorySeedRange>& info) {
                             return "seeds" + std::to_string(info.param.first) + "to" + std::to_string(info.param.last);
                         });

TEST(HistoryCheck, NewSeeds) {
    const uint64_t first = historyEnv(
        "VLMIDE_HISTORY_SEED", static_cast<unsigned long>(Clock::now().time_since_epoch().count() & 0x7FFFFFFF));
    const double seconds = double(historyEnv("VLMIDE_HISTORY_SECONDS", 20));
    std::printf("new seeds from %llu for %.0f s\n", static_cast<unsigned long long>(first), seconds);
    std::fflush(stdout);
    HistoryFigures figures;
    auto start = Clock::now();
    unsigned failures = 0;
    for (uint64_t seed = first; since(start) < seconds; ++seed) {
        HistoryCase history = generateHistory(seed);
        if (std::getenv("VLMIDE_HISTORY_TRACE") != nullptr)
            std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
        std::string failure = runHistory(history, &figures);
        if (failure.empty()) continue;
        if (historyEnv("VLMIDE_HISTORY_LIST", 0) != 0) {
            // Every failure listed unshrunk, with the history's number: how soon each kind of fault is met.
            std::printf("failure at history %llu, seed %llu: %s\n", static_cast<unsigned long long>(figures.histories),
                        static_cast<unsigned long long>(seed), failure.substr(0, 400).c_str());
            continue;
        }
        reportFailure(seed, history, failure, figures.histories);
        if (historyEnv("VLMIDE_HISTORY_STOP", 0) != 0 || ++failures == 5) break;
    }
    printFigures("new seeds", figures, since(start));
}

// Every shrunk history of a fault found so far converges.
TEST(HistoryCheck, ShrunkHistoriesConverge) {
    const char* other = std::getenv("VLMIDE_HISTORY_REPLAY");  // another folder of histories to run
    const std::filesystem::path dir = other != nullptr && *other != '\0'
                                          ? std::filesystem::path(other)
                                          : std::filesystem::path(VLMIDE_SOURCE_DIR) / "tests/machines/histories";
    unsigned files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") continue;
        ++files;
        std::ifstream in(entry.path());
        HistoryCase history = historyFromFile(nlohmann::json::parse(in));
        std::string failure = runHistory(history);
        EXPECT_EQ(failure, "") << entry.path().filename();
    }
    EXPECT_GT(files, 0u);
}

}  // namespace
