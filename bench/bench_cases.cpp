#include "bench_cases.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "bench_machine.h"
#include "dataset/publish.h"
#include "dataset/record_lists.h"
#include "dataset/records.h"
#include "machine/request_faults.h"

namespace {

constexpr unsigned kDelayMs = 1;
constexpr DWORD kWaitMs = 5000;

// The least a hand-over between two threads can cost: the host signals, the other thread wakes, reads the word and
// signals back. The sub-service's handshake is this plus its own work on both sides.
struct BareHandOver {
    HANDLE command = nullptr;
    HANDLE acknowledge = nullptr;
    HANDLE thread = nullptr;
    std::atomic<uint64_t> word{0};
    std::atomic<uint64_t> answered{0};
    std::atomic<bool> stop{false};

    static DWORD WINAPI run(LPVOID p) {
        BareHandOver* h = static_cast<BareHandOver*>(p);
        for (;;) {
            if (WaitForSingleObject(h->command, INFINITE) != WAIT_OBJECT_0 || h->stop.load()) return 0;
            h->answered.store(h->word.load(std::memory_order_acquire), std::memory_order_release);
            SetEvent(h->acknowledge);
        }
    }
    bool start() {
        command = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        acknowledge = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        thread = CreateThread(nullptr, 0, run, this, 0, nullptr);
        return command != nullptr && acknowledge != nullptr && thread != nullptr;
    }
    void handOver() {
        word.fetch_add(1, std::memory_order_release);
        SetEvent(command);
        WaitForSingleObject(acknowledge, kWaitMs);
    }
    void end() {
        stop.store(true);
        SetEvent(command);
        WaitForSingleObject(thread, kWaitMs);
        CloseHandle(thread);
        CloseHandle(command);
        CloseHandle(acknowledge);
    }
};

BenchCase handshakeCase(SubServiceControlFn control, WORD code) {
    struct State {
        BenchSubService service;
        BareHandOver bare;
    };
    auto state = std::make_shared<State>();
    BenchCase c = benchCaseNamed("handshake, code " + std::to_string(code) + " while idle / bare hand-over",
                                 "at most 1.2", 1.2, 20000, 200);
    c.setUp = [=](std::string* message) {
        if (!state->bare.start()) {
            *message = "the bare hand-over's events or thread could not be created";
            return false;
        }
        // Two zero-latency disks: a worker exists, and an idle worker only reconciles hot-plug, which this machine
        // has none of.
        return benchStart(control, benchMachineText(2, 0, 0), &state->service, message);
    };
    c.step = [=](BenchTotals* totals) {
        // Which of the two goes first alternates, so that neither always runs right after the other's wake.
        const bool bareFirst = totals->steps() % 2 == 0;
        uint64_t t0 = benchNow();
        if (bareFirst) {
            state->bare.handOver();
        } else {
            state->service.control(code, nullptr);
        }
        uint64_t t1 = benchNow();
        if (bareFirst) {
            state->service.control(code, nullptr);
        } else {
            state->bare.handOver();
        }
        uint64_t t2 = benchNow();
        totals->add(double(bareFirst ? t2 - t1 : t1 - t0), double(bareFirst ? t1 - t0 : t2 - t1));
    };
    c.tearDown = [=] {
        benchStop(&state->service);
        state->bare.end();
    };
    return c;
}

// The data set of a 128-disk machine (64 controllers of two disks), built in memory: publication does not care
// where the records came from.
constexpr unsigned kPublishedControllers = 64;
constexpr unsigned kDisksPerController = 2;

struct BareValue {
    HKEY key;
    std::string name;
    const void* bytes;
    DWORD size;
};

BenchCase publicationCase() {
    struct State {
        DataSet dataSet{};
        std::vector<HKEY> keys;
        std::vector<BareValue> values;
    };
    auto state = std::make_shared<State>();
    BenchCase c =
        benchCaseNamed("publication of a refresh (64 controllers, 128 disks) / bare RegSetValueExA of the same values",
                       "reported", 0, 2000, 20);
    c.setUp = [=](std::string* message) {
        if (resetKeyTree() != 0) {
            *message = "the published key tree could not be reset";
            return false;
        }
        DataSet& d = state->dataSet;
        for (unsigned i = 0; i < kPublishedControllers; ++i) {
            ControllerRecord* controller = nullptr;
            if (createController(&controller) != 0) return false;
            controller->published.controllerIndex = BYTE(i);
            for (unsigned k = 0; k < kDisksPerController; ++k) {
                AtaDiskRecord* disk = nullptr;
                if (createAtaDisk(BYTE(i), &disk) != 0) return false;
                controller->disks = insertByIndex(controller->disks, disk);
            }
            d.controllers = insertController(d.controllers, controller);
        }
        // One publication first: a writer whose previous count was larger (natively the sub-service of the cases
        // before shares it) recreates its key, and the baseline must hold the keys that stay.
        publishAll(&d);
        // The baseline writes the same bytes under the same names into keys it holds open.
        HKEY system = nullptr;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system) != ERROR_SUCCESS) return false;
        HKEY controllers = nullptr, disks = nullptr;
        RegOpenKeyA(system, "VelmarStorage\\Ide\\Controller", &controllers);
        RegOpenKeyA(system, "VelmarStorage\\Ide\\AtaDisk", &disks);
        RegCloseKey(system);
        state->keys = {controllers, disks};
        char name[32];
        unsigned n = 0;
        for (const ControllerRecord* r = d.controllers; r != nullptr; r = r->next) {
            std::snprintf(name, sizeof name, "Controller%03X", n++);
            state->values.push_back({controllers, name, &r->published, sizeof r->published});
        }
        n = 0;
        for (const ControllerRecord* r = d.controllers; r != nullptr; r = r->next)
            for (const AtaDiskRecord* disk = r->disks; disk != nullptr; disk = disk->next) {
                std::snprintf(name, sizeof name, "AtaDisk%03X", n++);
                state->values.push_back({disks, name, &disk->published, sizeof disk->published});
            }
        return controllers != nullptr && disks != nullptr;
    };
    c.step = [=](BenchTotals* totals) {
        uint64_t t0 = benchNow();
        for (const BareValue& v : state->values)
            RegSetValueExA(v.key, v.name.c_str(), 0, REG_BINARY, static_cast<const BYTE*>(v.bytes), v.size);
        uint64_t t1 = benchNow();
        publishAll(&state->dataSet);
        uint64_t t2 = benchNow();
        totals->add(double(t2 - t1), double(t1 - t0));
    };
    c.tearDown = [=] {
        for (HKEY key : state->keys) RegCloseKey(key);
        releaseControllers(state->dataSet.controllers);
        state->dataSet.controllers = nullptr;
        // The cases that follow start from an empty data set, as after a boot.
        resetKeyTree();
    };
    return c;
}

BenchCase refreshCase(SubServiceControlFn control, unsigned disks, unsigned ssdEvery) {
    auto service = std::make_shared<BenchSubService>();
    BenchCase c = benchCaseNamed("refresh of " + std::to_string(disks) + " disks" +
                                     (ssdEvery != 0 ? ", every second one an SSD" : ", no SSD") +
                                     " (code 5 while polling) / summed latency",
                                 "at most 1.015", 1.015,
                                 disks <= 8     ? 100
                                 : disks <= 128 ? 10
                                                : 5,
                                 1);
    c.setUp = [=](std::string* message) {
        if (!benchStart(control, benchMachineText(disks, ssdEvery, kDelayMs), service.get(), message)) return false;
        // Code 2 polls once at once; afterwards every code 5 is one handshake around one refresh.
        if (service->control(2, nullptr) != 0) {
            *message = "code 2 failed";
            return false;
        }
        return true;
    };
    c.step = [=](BenchTotals* totals) {
        uint64_t d0 = simDelayedNanoseconds();
        uint64_t t0 = benchNow();
        service->control(5, nullptr);
        uint64_t t1 = benchNow();
        uint64_t d1 = simDelayedNanoseconds();
        totals->add(double(t1 - t0), double(d1 - d0));
    };
    c.tearDown = [=] { benchStop(service.get()); };
    return c;
}

}  // namespace

namespace {

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

double BenchTotals::subjectMedian() const { return median(subjectNs); }
double BenchTotals::baselineMedian() const { return median(baselineNs); }
double BenchTotals::ratio() const {
    double baseline = baselineMedian();
    return baseline > 0 ? subjectMedian() / baseline : 0;
}

BenchCase benchCaseNamed(std::string name, std::string goal, double goalRatio, unsigned steps, unsigned shortSteps) {
    BenchCase c;
    c.name = std::move(name);
    c.goal = std::move(goal);
    c.goalRatio = goalRatio;
    c.steps = steps;
    c.shortSteps = shortSteps;
    return c;
}

uint64_t benchNow() {
    return uint64_t(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::vector<BenchCase> benchCases(SubServiceControlFn control) {
    std::vector<BenchCase> cases;
    cases.push_back(handshakeCase(control, 3));
    cases.push_back(handshakeCase(control, 5));
    for (unsigned disks : {8u, 128u, 255u})
        for (unsigned ssdEvery : {0u, 2u}) cases.push_back(refreshCase(control, disks, ssdEvery));
    cases.push_back(publicationCase());
    return cases;
}

std::string benchResultLine(const BenchCase& c, const BenchTotals& totals) {
    nlohmann::json line = {{"name", c.name},
                           {"goal", c.goal},
                           {"goalRatio", c.goalRatio},
                           {"ratio", totals.ratio()},
                           {"subjectNs", totals.subjectMedian()},
                           {"baselineNs", totals.baselineMedian()},
                           {"steps", totals.steps()}};
    return line.dump();
}
