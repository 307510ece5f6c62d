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
#include "platform/byte_order.h"
#include "platform/csmi_layout.h"
#include "platform/vlmmdisk.h"
#if !defined(_WIN32)
#include "vlwin32_test.h"
#endif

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
    // The device requests the wake has to send, made bare; timed with the bare hand-over.
    std::function<void(BenchTotals*)> bareRequests;
    std::function<bool()> bareStart;
    std::function<void()> bareEnd;
};

BenchCase handshakeCase(SubServiceControlFn control, WORD code, const std::string& what, std::string machineText,
                        HandshakeMoves moves) {
    struct State {
        BenchSubService service;
        BareHandOver bare;
    };
    auto state = std::make_shared<State>();
    // A reconciling wake also waits for its requests' answers: its baseline makes the same requests bare.
    const bool reconciles = bool(moves.ready);
    BenchCase c = benchCaseNamed("handshake, code " + std::to_string(code) + " while idle" + what + " / bare hand-over" +
                                     (reconciles ? " and the device requests it has to send" : ""),
                                 "at most 1.2", 1.2, reconciles ? 2000 : 20000, 200);
    c.setUp = [=](std::string* message) {
        if (!state->bare.start()) {
            *message = "the bare hand-over's events or thread could not be created";
            return false;
        }
        if (!benchStart(control, machineText, &state->service, message)) return false;
        if (moves.bareStart && !moves.bareStart()) {
            *message = "the bare device requests' handle could not be opened";
            return false;
        }
        return !moves.ready || moves.ready(state->service, message);
    };
    c.step = [=](BenchTotals* totals) {
        const size_t step = totals->steps();
        if (moves.before) moves.before(state->service, totals);
        // Which of the two goes first alternates, so that neither always runs right after the other's wake.
        const bool bareFirst = step % 2 == 0;
        auto bare = [&] {
            state->bare.handOver();
            if (moves.bareRequests) moves.bareRequests(totals);
        };
        uint64_t t0 = benchNow();
        if (bareFirst) {
            bare();
        } else {
            state->service.control(code, nullptr);
        }
        uint64_t t1 = benchNow();
        if (bareFirst) {
            state->service.control(code, nullptr);
        } else {
            bare();
        }
        uint64_t t2 = benchNow();
        totals->add(double(bareFirst ? t2 - t1 : t1 - t0), double(bareFirst ? t1 - t0 : t2 - t1));
        if (moves.after) moves.after(state->service, totals);
    };
    c.tearDown = [=] {
        if (moves.bareEnd) moves.bareEnd();
        benchStop(&state->service);
        state->bare.end();
    };
    return c;
}

constexpr unsigned kCsmiPhys = 32;

// The CSMI requests a wake has to send, bare, through the same support library on a handle of its own: the phy
// information; IDENTIFY DEVICE over STP to a phy (a moved change count, a new device); the open of a new device's
// handle (the port's driver read from the hardware map, and the controller asked once before it gives the handle).
struct BareCsmiRequests {
    HANDLE controller = nullptr;
    std::vector<BYTE> phyInfo = std::vector<BYTE>(kCsmiPhyInfoSize);
    std::vector<BYTE> identify = std::vector<BYTE>(kCsmiStpSize + 512);
    bool start() { return CsmiSasOpenHandle(0, &controller) == 0; }
    void phys() {
        std::fill(phyInfo.begin(), phyInfo.end(), BYTE(0));
        CsmiSasGetPhyInfo(controller, phyInfo.data());
    }
    void identifyPhy(unsigned phy) {
        std::fill(identify.begin(), identify.end(), BYTE(0));
        csmiWrite8(identify.data(), kCsmiStpPhyIdentifier, BYTE(phy));
        csmiWrite8(identify.data(), kCsmiStpPortIdentifier, 0xFF);
        BYTE* fis = identify.data() + kCsmiStpCommandFis;
        fis[0] = 0x27;  // register, host to device
        fis[1] = 0x80;  // a command
        fis[2] = 0xEC;  // IDENTIFY DEVICE
        writeLe32(identify.data(), kCsmiStpFlags, kCsmiStpFlagRead | kCsmiStpFlagPio);
        writeLe32(identify.data(), kCsmiStpDataLength, 512);
        DWORD length = 512;
        CsmiSasStpPassThru(controller, &length, identify.data());
    }
    // A new device's open: the port's driver read from the hardware map, then the handle.
    void openAndClose() {
        HKEY port = nullptr;
        if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "Hardware\\DeviceMap\\Scsi\\Scsi Port 0", &port) == ERROR_SUCCESS) {
            char driver[64];
            DWORD size = sizeof driver;
            RegQueryValueExA(port, "Driver", nullptr, nullptr, reinterpret_cast<BYTE*>(driver), &size);
            RegCloseKey(port);
        }
        HANDLE h = nullptr;
        if (CsmiSasOpenHandle(0, &h) == 0) closeMachineHandle(h);
    }
    // The machine's own close, as the support library's patched import reaches it: this program's CloseHandle
    // would ask Windows (under Wine, wineserver) about a handle it never gave.
    static void closeMachineHandle(HANDLE h) { simOsCalls()->closeHandle(h); }
    void end() {
        if (controller != nullptr) closeMachineHandle(controller);
        controller = nullptr;
    }
};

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
void bareCsmiMoves(HandshakeMoves* moves, std::function<void(BareCsmiRequests&, BenchTotals*)> requests) {
    auto bare = std::make_shared<BareCsmiRequests>();
    moves->bareStart = [bare] { return bare->start(); };
    moves->bareEnd = [bare] { bare->end(); };
    moves->bareRequests = [bare, requests](BenchTotals* totals) { requests(*bare, totals); };
}

BenchCase csmiHandshakeCase(SubServiceControlFn control) {
    HandshakeMoves moves;
    moves.ready = reconcilesTheController;
    bareCsmiMoves(&moves, [](BareCsmiRequests& bare, BenchTotals*) { bare.phys(); });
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
    // The phy information, and the moved phy's disk identified again.
    bareCsmiMoves(&moves, [](BareCsmiRequests& bare, BenchTotals* totals) {
        bare.phys();
        bare.identifyPhy(unsigned(totals->steps() % (kCsmiPhys - 1)));
    });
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
    // The phy information, the new device's handle opened and its IDENTIFY.
    bareCsmiMoves(&moves, [](BareCsmiRequests& bare, BenchTotals*) {
        bare.phys();
        bare.openAndClose();
        bare.identifyPhy(kCsmiPhys - 1);
    });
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
                       "at most 1.1", 1.1, 2000, 20);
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
        // The bare writes and the publication by turns first.
        const bool bareFirst = totals->steps() % 2 == 0;
        uint64_t bare = 0, published = 0;
        for (int k = 0; k < 2; ++k) {
            const uint64_t t0 = benchNow();
            if ((k == 0) == bareFirst) {
                for (const BareValue& v : state->values)
                    RegSetValueExA(v.key, v.name.c_str(), 0, REG_BINARY, static_cast<const BYTE*>(v.bytes), v.size);
                bare = benchNow() - t0;
            } else {
                publishAll(&state->dataSet);
                published = benchNow() - t0;
            }
        }
        totals->add(double(published), double(bare));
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

// The registry calls a steady refresh has to make, bare: the data-set mutex taken and given back, HKLM\SYSTEM
// opened, each of the five record keys opened, every value it holds written again (the same name, type and bytes)
// and the key closed, HKLM\SYSTEM closed; then the worker's status record, which every refresh rewrites in its own
// key as the worker writes it (HKLM\SYSTEM opened, the volatile key created, the value written). Nothing else: the
// header ("MibStats") is written only when the data set changed, which a steady refresh does not. The values are
// read once from what the first refresh published.
struct RequiredRegistryCalls {
    struct Value {
        std::string name;
        DWORD type;
        std::vector<BYTE> bytes;
    };
    struct Key {
        unsigned slot;
        std::vector<Value> values;
    };
    HANDLE mutex = nullptr;
    std::vector<Key> keys;
    BYTE workerStatus[sizeof(WorkerStatusPublished)] = {};
    bool start() {
        mutex = CreateMutexA(nullptr, FALSE, nullptr);
        HKEY system = nullptr;
        if (mutex == nullptr || RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system) != ERROR_SUCCESS) return false;
        for (unsigned slot : {kSlotDevice, kSlotController, kSlotAtaDisk, kSlotAtapiDevice, kSlotLogicalDrive}) {
            Key k{slot, {}};
            HKEY key = nullptr;
            if (RegOpenKeyA(system, keyPath(slot), &key) != ERROR_SUCCESS) continue;
            for (DWORD i = 0;; ++i) {
                char name[256];
                DWORD nameSize = sizeof name, type = 0, size = 0;
                if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
                Value v{name, type, std::vector<BYTE>(size)};
                DWORD got = size;
                RegQueryValueExA(key, name, nullptr, nullptr, v.bytes.data(), &got);
                k.values.push_back(std::move(v));
            }
            RegCloseKey(key);
            keys.push_back(std::move(k));
        }
        HKEY status = nullptr;
        if (RegOpenKeyA(system, kWorkerStatusKeyPath, &status) == ERROR_SUCCESS) {
            DWORD size = sizeof workerStatus;
            RegQueryValueExA(status, kWorkerStatusValue, nullptr, nullptr, workerStatus, &size);
            RegCloseKey(status);
        }
        RegCloseKey(system);
        return !keys.empty();
    }
    // The calls, counted as the registry counts them (a close is no call of its own there).
    unsigned calls() const {
        unsigned n = 1;  // HKLM\SYSTEM
        for (const Key& k : keys) n += 1 + unsigned(k.values.size());
        return n + 3;  // the status record: HKLM\SYSTEM, its key, its value
    }
    unsigned values() const {
        unsigned n = 0;
        for (const Key& k : keys) n += unsigned(k.values.size());
        return n;
    }
    void run() {
        WaitForSingleObject(mutex, kWaitMs);
        HKEY system = nullptr;
        RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system);
        for (const Key& k : keys) {
            HKEY key = nullptr;
            if (RegOpenKeyA(system, keyPath(k.slot), &key) != ERROR_SUCCESS) continue;
            for (const Value& v : k.values)
                RegSetValueExA(key, v.name.c_str(), 0, v.type, v.bytes.data(), DWORD(v.bytes.size()));
            RegCloseKey(key);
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

#if !defined(_WIN32)
// The registry calls one code 5 makes, as the Win32 layer counts them (natively only: under Wine they go to
// wineserver, which bench.sh counts).
unsigned registryCallsOf(BenchSubService& service) {
    const unsigned long before = vlw32RegistryCallCount();
    service.control(5, nullptr);
    return unsigned(vlw32RegistryCallCount() - before);
}
#endif

BenchCase refreshCase(SubServiceControlFn control, unsigned disks, unsigned ssdEvery, const std::string& placement) {
    struct State {
        BenchSubService service;
        RequiredRegistryCalls required;
    };
    auto state = std::make_shared<State>();
    const bool unpinned = placement == "unpinned";
    BenchCase c = benchCaseNamed("refresh of " + std::to_string(disks) + " disks" +
                                     (ssdEvery != 0 ? ", every second one an SSD" : ", no SSD") +
                                     " (code 5 while polling) / the time its requests slept and its registry calls "
                                     "made bare",
                                 unpinned ? "at most 1.05" : "at most 1.015", unpinned ? 1.05 : 1.015,
                                 disks <= 8 ? 100 : 20, 1);
    c.setUp = [=](std::string* message) {
        if (!benchStart(control, benchMachineText(disks, ssdEvery, kDelayMs), &state->service, message)) return false;
        // Code 2 polls once at once; afterwards every code 5 is one handshake around one refresh.
        if (state->service.control(2, nullptr) != 0) {
            *message = "code 2 failed";
            return false;
        }
        if (!state->required.start()) {
            *message = "the published keys or the mutex of the bare registry calls are missing";
            return false;
        }
        return true;
    };
    c.step = [=](BenchTotals* totals) {
        // The bare calls run before or after the refresh by turns.
        const bool bareFirst = totals->steps() % 2 == 0;
        uint64_t f0 = 0, f1 = 0;
        if (bareFirst) {
            f0 = benchNow();
            state->required.run();
            f1 = benchNow();
        }
        uint64_t n0 = simNominalDelayNanoseconds(), d0 = simDelayedNanoseconds();
        uint64_t t0 = benchNow();
        state->service.control(5, nullptr);
        uint64_t t1 = benchNow();
        uint64_t n1 = simNominalDelayNanoseconds(), d1 = simDelayedNanoseconds();
        if (!bareFirst) {
            f0 = benchNow();
            state->required.run();
            f1 = benchNow();
        }
        totals->add(double(t1 - t0), double(d1 - d0) + double(f1 - f0), double(d1 - d0));
        totals->fact("delayedRequests", double(n1 - n0) / (kDelayMs * 1e6));
        totals->fact("bareRegistryNs", double(f1 - f0));
        totals->fact("requiredRegistryCalls", double(state->required.calls()));
        totals->fact("requiredValueWrites", double(state->required.values()));
#if !defined(_WIN32)
        if (totals->steps() == 1) totals->fact("registryCalls", double(registryCallsOf(state->service)));
#endif
    };
    c.tearDown = [=] {
        state->required.end();
        benchStop(&state->service);
    };
    return c;
}

#if !defined(_WIN32)
// The registry calls of a refresh against the calls it has to make (RequiredRegistryCalls), natively, where the
// Win32 layer counts them: on the 255-disk machine, and on a machine with a CSMI controller of 32 phys whose every
// change count moved before the refresh (each moved phy's disk identified again). A count, not a time: one call
// more is a figure past its goal.
BenchCase registryCountCase(SubServiceControlFn control, bool csmi) {
    struct State {
        BenchSubService service;
        RequiredRegistryCalls required;
    };
    auto state = std::make_shared<State>();
    BenchCase c = benchCaseNamed(std::string("registry calls of a refresh, ") +
                                     (csmi ? "a CSMI controller of 32 phys, every change count moved"
                                           : "255 disks") +
                                     " / the registry calls it has to make",
                                 "at most 1", 1.0, 5, 1);
    c.setUp = [=](std::string* message) {
        const std::string text = csmi ? benchCsmiMachineText(kCsmiPhys, kCsmiPhys - 1) : benchMachineText(255, 0, 0);
        if (!benchStart(control, text, &state->service, message)) return false;
        if (state->service.control(2, nullptr) != 0) {
            *message = "code 2 failed";
            return false;
        }
        if (!state->required.start()) {
            *message = "the published keys are missing";
            return false;
        }
        return true;
    };
    c.step = [=](BenchTotals* totals) {
        if (csmi) {
            auto controller = benchCsmiController(state->service);
            if (controller != nullptr)
                controller->change([&](SimCsmiDescription& d) {
                    for (unsigned i = 0; i + 1 < kCsmiPhys; ++i) ++d.phys[i].changeCount;
                });
        }
        const unsigned calls = registryCallsOf(state->service);
        totals->add(double(calls), double(state->required.calls()));
        totals->fact("requiredValueWrites", double(state->required.values()));
    };
    c.tearDown = [=] {
        state->required.end();
        benchStop(&state->service);
    };
    return c;
}
#endif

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

std::vector<BenchCase> benchCases(SubServiceControlFn control, const std::string& placement) {
    std::vector<BenchCase> cases;
    cases.push_back(bareHandshakeCase(control, 3));
    cases.push_back(bareHandshakeCase(control, 5));
    cases.push_back(csmiHandshakeCase(control));
    cases.push_back(csmiMovedCountCase(control));
    cases.push_back(csmiPluggedCase(control));
    for (unsigned disks : {8u, 128u, 255u})
        for (unsigned ssdEvery : {0u, 2u}) cases.push_back(refreshCase(control, disks, ssdEvery, placement));
#if !defined(_WIN32)
    cases.push_back(registryCountCase(control, false));
    cases.push_back(registryCountCase(control, true));
#endif
    cases.push_back(publicationCase());
    return cases;
}

namespace {

void requestCountMark(const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, ("vlmide-request-count-" + name).c_str(), &key) == ERROR_SUCCESS)
        RegCloseKey(key);
}

}  // namespace

bool benchCountRequests(SubServiceControlFn control, std::string* message) {
    for (bool csmi : {false, true}) {
        const std::string what = csmi ? "csmi" : "disks";
        BenchSubService service;
        const std::string text = csmi ? benchCsmiMachineText(kCsmiPhys, kCsmiPhys - 1) : benchMachineText(255, 0, 0);
        if (!benchStart(control, text, &service, message)) return false;
        RequiredRegistryCalls required;
        if (service.control(2, nullptr) != 0 || service.control(5, nullptr) != 0 || !required.start()) {
            *message = "the " + what + " machine did not poll";
            benchStop(&service);
            return false;
        }
        if (csmi) {
            auto controller = benchCsmiController(service);
            if (controller != nullptr)
                controller->change([&](SimCsmiDescription& d) {
                    for (unsigned i = 0; i + 1 < kCsmiPhys; ++i) ++d.phys[i].changeCount;
                });
        }
        requestCountMark("begin-" + what);
        service.control(5, nullptr);
        requestCountMark("end-" + what);
        requestCountMark("bare-begin-" + what);
        required.run();
        requestCountMark("bare-end-" + what);
        required.end();
        benchStop(&service);
    }
    return true;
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
