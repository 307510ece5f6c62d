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
#include "dataset/worker_status.h"
#include "ata/ata_disk_model.h"
#include "csmi/csmi_controller.h"
#include "dataset/key_table.h"
#include "machine/request_faults.h"
#include "machine/sim_os.h"
#include "platform/csmi_layout.h"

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

// What a handshake case does around each timed round, untimed: moves the machine before it, puts it back after.
struct HandshakeMoves {
    std::function<void(BenchSubService&, BenchTotals*)> before;
    std::function<void(BenchSubService&, BenchTotals*)> after;
    // Checks, once started, that the machine is what the case is about; false with a message.
    std::function<bool(BenchSubService&, std::string*)> ready;
};

BenchCase handshakeCase(SubServiceControlFn control, WORD code, const std::string& what, std::string machineText,
                        HandshakeMoves moves) {
    struct State {
        BenchSubService service;
        BareHandOver bare;
    };
    auto state = std::make_shared<State>();
    // A reconciling wake also waits for its requests' answers, which the bare hand-over does not: those cases are
    // reported, and the handshake budget carries what they cost.
    const bool reconciles = bool(moves.ready);
    BenchCase c = benchCaseNamed("handshake, code " + std::to_string(code) + " while idle" + what + " / bare hand-over",
                                 reconciles ? "reported" : "at most 1.2", reconciles ? 0 : 1.2,
                                 reconciles ? 2000 : 20000, 200);
    c.setUp = [=](std::string* message) {
        if (!state->bare.start()) {
            *message = "the bare hand-over's events or thread could not be created";
            return false;
        }
        if (!benchStart(control, machineText, &state->service, message)) return false;
        return !moves.ready || moves.ready(state->service, message);
    };
    c.step = [=](BenchTotals* totals) {
        const size_t step = totals->steps();
        if (moves.before) moves.before(state->service, totals);
        // Which of the two goes first alternates, so that neither always runs right after the other's wake.
        const bool bareFirst = step % 2 == 0;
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
        if (moves.after) moves.after(state->service, totals);
    };
    c.tearDown = [=] {
        benchStop(&state->service);
        state->bare.end();
    };
    return c;
}

constexpr unsigned kCsmiPhys = 32;

std::shared_ptr<SimCsmiController> benchCsmiController(BenchSubService& service) {
    return std::dynamic_pointer_cast<SimCsmiController>(simFindDevice(*service.machine, simCsmiPortPath(0)));
}

// A wake of the started sub-service asks the controller for its phys: reconciliation is part of every round.
bool reconcilesTheController(BenchSubService& service, std::string* message) {
    auto controller = benchCsmiController(service);
    if (controller == nullptr) {
        *message = "the machine has no CSMI controller on port 0";
        return false;
    }
    controller->resetCounters();
    service.control(5, nullptr);
    if (controller->counters().requests.empty()) {
        *message = "a wake sent the CSMI controller no request";
        return false;
    }
    return true;
}

// Two zero-latency disks: a worker exists, and an idle worker only reconciles hot-plug, which this machine has
// none of.
BenchCase bareHandshakeCase(SubServiceControlFn control, WORD code) {
    return handshakeCase(control, code, "", benchMachineText(2, 0, 0), {});
}

// Every wake reconciles the controller's 32 phys (31 of them with a disk): one phy information request.
BenchCase csmiHandshakeCase(SubServiceControlFn control) {
    HandshakeMoves moves;
    moves.ready = reconcilesTheController;
    return handshakeCase(control, 5, ", a CSMI controller of 32 phys", benchCsmiMachineText(kCsmiPhys, kCsmiPhys - 1),
                         moves);
}

// Before every wake one phy's change count moves (each phy in turn), as a link reset moves it with the disk still
// there: the wake stores the new count.
BenchCase csmiMovedCountCase(SubServiceControlFn control) {
    HandshakeMoves moves;
    moves.before = [](BenchSubService& service, BenchTotals* totals) {
        auto controller = benchCsmiController(service);
        if (controller == nullptr) return;
        const size_t phy = totals->steps() % (kCsmiPhys - 1);
        controller->change([&](SimCsmiDescription& d) { ++d.phys[phy].changeCount; });
    };
    moves.ready = reconcilesTheController;
    return handshakeCase(control, 5, ", a CSMI controller of 32 phys, a change count moved",
                         benchCsmiMachineText(kCsmiPhys, kCsmiPhys - 1), moves);
}

// Before every wake a disk is plugged into the free phy: the wake opens it and builds its record (its IDENTIFY
// and the rest). After it the disk is pulled again and two wakes, untimed, remove its record.
BenchCase csmiPluggedCase(SubServiceControlFn control) {
    HandshakeMoves moves;
    moves.before = [](BenchSubService& service, BenchTotals*) {
        auto controller = benchCsmiController(service);
        auto disk = service.machine->ataDisks["spare"];
        if (controller == nullptr || disk == nullptr) return;
        controller->change([&](SimCsmiDescription& d) {
            SimCsmiPhy& phy = d.phys[kCsmiPhys - 1];
            phy.deviceType = kCsmiDeviceEnd;
            phy.targetProtocols = kCsmiProtocolSata;
            phy.ata = simAtaDiskStpResponder(disk);
            ++phy.changeCount;
        });
        controller->resetCounters();
    };
    moves.after = [](BenchSubService& service, BenchTotals* totals) {
        auto controller = benchCsmiController(service);
        if (controller == nullptr) return;
        // What the wake sent the controller: its phy information and the new device's requests.
        unsigned requests = 0;
        for (const auto& [code, n] : controller->counters().requests) requests += n;
        totals->fact("csmiRequestsOfTheWake", requests);
        controller->change([&](SimCsmiDescription& d) {
            SimCsmiPhy& phy = d.phys[kCsmiPhys - 1];
            phy.deviceType = 0;
            phy.targetProtocols = 0;
            phy.ata = nullptr;
            ++phy.changeCount;
        });
        service.control(5, nullptr);
        service.control(5, nullptr);
    };
    moves.ready = reconcilesTheController;
    return handshakeCase(control, 5, ", a CSMI controller of 32 phys, a device plugged",
                         benchCsmiMachineText(kCsmiPhys, kCsmiPhys - 1), moves);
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

// The registry round trips every refresh makes whatever the machine holds: the data-set mutex taken and given
// back, HKLM\SYSTEM opened three times, the five keys of the records and the key of the header opened and closed,
// the header's value written, and the worker's status record written into its key (one write per refresh). The values of the records are not among them: their number grows with the machine,
// and what they cost is the product's (the publication case measures them against bare writes).
struct FixedRoundTrips {
    HANDLE mutex = nullptr;
    std::vector<BYTE> header;
    BYTE workerStatus[sizeof(WorkerStatusPublished)] = {};
    bool start() {
        mutex = CreateMutexA(nullptr, FALSE, nullptr);
        HKEY system = nullptr, ide = nullptr;
        if (mutex == nullptr || RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system) != ERROR_SUCCESS) return false;
        LONG opened = RegOpenKeyA(system, keyPath(kSlotIde), &ide);
        DWORD size = 0;
        if (opened == ERROR_SUCCESS) RegQueryValueExA(ide, kValueMibStats, nullptr, nullptr, nullptr, &size);
        header.resize(size);
        if (opened == ERROR_SUCCESS && size != 0)
            RegQueryValueExA(ide, kValueMibStats, nullptr, nullptr, header.data(), &size);
        if (opened == ERROR_SUCCESS) RegCloseKey(ide);
        RegCloseKey(system);
        return opened == ERROR_SUCCESS && !header.empty();
    }
    void run() {
        WaitForSingleObject(mutex, kWaitMs);
        HKEY system = nullptr;
        RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system);
        for (unsigned slot : {kSlotDevice, kSlotController, kSlotAtaDisk, kSlotAtapiDevice, kSlotLogicalDrive}) {
            HKEY key = nullptr;
            if (RegOpenKeyA(system, keyPath(slot), &key) == ERROR_SUCCESS) RegCloseKey(key);
        }
        RegCloseKey(system);
        RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system);
        HKEY ide = nullptr;
        if (RegOpenKeyA(system, keyPath(kSlotIde), &ide) == ERROR_SUCCESS) {
            RegSetValueExA(ide, kValueMibStats, 0, REG_BINARY, header.data(), DWORD(header.size()));
            RegCloseKey(ide);
        }
        RegCloseKey(system);
        RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system);
        HKEY status = nullptr;
        DWORD disposition = 0;
        if (RegCreateKeyExA(system, kWorkerStatusKeyPath, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                            &status, &disposition) == ERROR_SUCCESS) {
            RegSetValueExA(status, kWorkerStatusValue, 0, REG_BINARY, workerStatus, sizeof workerStatus);
            RegCloseKey(status);
        }
        RegCloseKey(system);
        ReleaseMutex(mutex);
    }
    void end() {
        if (mutex != nullptr) CloseHandle(mutex);
        mutex = nullptr;
    }
};

BenchCase refreshCase(SubServiceControlFn control, unsigned disks, unsigned ssdEvery) {
    struct State {
        BenchSubService service;
        FixedRoundTrips fixed;
    };
    auto state = std::make_shared<State>();
    BenchCase c = benchCaseNamed("refresh of " + std::to_string(disks) + " disks" +
                                     (ssdEvery != 0 ? ", every second one an SSD" : ", no SSD") +
                                     " (code 5 while polling) / nominal latency and fixed registry round trips",
                                 "at most 1.015", 1.015, disks <= 8 ? 100 : 20, 1);
    c.setUp = [=](std::string* message) {
        if (!benchStart(control, benchMachineText(disks, ssdEvery, kDelayMs), &state->service, message)) return false;
        // Code 2 polls once at once; afterwards every code 5 is one handshake around one refresh.
        if (state->service.control(2, nullptr) != 0) {
            *message = "code 2 failed";
            return false;
        }
        if (!state->fixed.start()) {
            *message = "the header value or the mutex of the fixed round trips is missing";
            return false;
        }
        return true;
    };
    c.step = [=](BenchTotals* totals) {
        // The bare round trips run before or after the refresh by turns.
        const bool fixedFirst = totals->steps() % 2 == 0;
        uint64_t f0 = 0, f1 = 0;
        if (fixedFirst) {
            f0 = benchNow();
            state->fixed.run();
            f1 = benchNow();
        }
        uint64_t n0 = simNominalDelayNanoseconds(), d0 = simDelayedNanoseconds();
        uint64_t t0 = benchNow();
        state->service.control(5, nullptr);
        uint64_t t1 = benchNow();
        uint64_t n1 = simNominalDelayNanoseconds(), d1 = simDelayedNanoseconds();
        if (!fixedFirst) {
            f0 = benchNow();
            state->fixed.run();
            f1 = benchNow();
        }
        totals->add(double(t1 - t0), double(n1 - n0) + double(f1 - f0), double(d1 - d0));
        totals->fact("delayedRequests", double(n1 - n0) / (kDelayMs * 1e6));
        totals->fact("fixedRoundTripsNs", double(f1 - f0));
    };
    c.tearDown = [=] {
        state->fixed.end();
        benchStop(&state->service);
    };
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

std::vector<double> pairedRatios(const std::vector<double>& subject, const std::vector<double>& baseline) {
    std::vector<double> ratios;
    for (size_t i = 0; i < subject.size() && i < baseline.size(); ++i)
        if (baseline[i] > 0) ratios.push_back(subject[i] / baseline[i]);
    return ratios;
}

}  // namespace

void BenchTotals::fact(const std::string& name, double value) {
    for (auto& [n, v] : facts)
        if (n == name) {
            v = value;
            return;
        }
    facts.emplace_back(name, value);
}
double BenchTotals::subjectMedian() const { return median(subjectNs); }
double BenchTotals::baselineMedian() const { return median(baselineNs); }
double BenchTotals::ratio() const { return median(pairedRatios(subjectNs, baselineNs)); }
double BenchTotals::ratioMin() const {
    std::vector<double> r = pairedRatios(subjectNs, baselineNs);
    return r.empty() ? 0 : *std::min_element(r.begin(), r.end());
}
double BenchTotals::ratioMax() const {
    std::vector<double> r = pairedRatios(subjectNs, baselineNs);
    return r.empty() ? 0 : *std::max_element(r.begin(), r.end());
}
double BenchTotals::machineRatio() const { return median(pairedRatios(subjectNs, machineNs)); }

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
    cases.push_back(bareHandshakeCase(control, 3));
    cases.push_back(bareHandshakeCase(control, 5));
    cases.push_back(csmiHandshakeCase(control));
    cases.push_back(csmiMovedCountCase(control));
    cases.push_back(csmiPluggedCase(control));
    for (unsigned disks : {8u, 128u, 255u})
        for (unsigned ssdEvery : {0u, 2u}) cases.push_back(refreshCase(control, disks, ssdEvery));
    cases.push_back(publicationCase());
    return cases;
}

std::string benchResultLine(const BenchCase& c, const BenchTotals& totals, const std::string& placement) {
    nlohmann::json line = {{"name", c.name},
                           {"goal", c.goal},
                           {"goalRatio", c.goalRatio},
                           {"ratio", totals.ratio()},
                           {"ratioMin", totals.ratioMin()},
                           {"ratioMax", totals.ratioMax()},
                           {"subjectNs", totals.subjectMedian()},
                           {"baselineNs", totals.baselineMedian()},
                           {"steps", totals.steps()},
                           {"placement", placement}};
    if (!totals.machineNs.empty()) line["machineRatio"] = totals.machineRatio();
    if (!totals.facts.empty()) {
        nlohmann::json facts = nlohmann::json::object();
        for (const auto& [name, value] : totals.facts) facts[name] = value;
        line["facts"] = facts;
    }
    return line.dump();
}
