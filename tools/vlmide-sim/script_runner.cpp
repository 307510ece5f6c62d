#include "script_runner.h"

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>

#include "device/device_codes.h"
#include "entry/sub_service.h"
#include "csmi/csmi_controller.h"
#include "csmi/csmi_offsets.h"
#include "machine/machine_change.h"

namespace {

// A change step's arguments as the run echoes them: names and values in words, an object's members in
// parentheses and a list's items separated by semicolons, never the step's JSON (one line of it ran to 247
// columns). "port 5, set (capacityMb 476837, drives [model ST3500320NS, status 0; model ...], index 0)".
std::string changeArgumentsInWords(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object()) {
        std::string text;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!text.empty()) text += ", ";
            const nlohmann::json& member = it.value();
            std::string words = changeArgumentsInWords(member);
            text += it.key() + (member.is_object() ? " (" + words + ")" : member.is_array() ? " [" + words + "]"
                                                                                         : " " + words);
        }
        return text;
    }
    if (value.is_array()) {
        std::string text;
        for (const nlohmann::json& item : value) {
            if (!text.empty()) text += "; ";
            text += changeArgumentsInWords(item);
        }
        return text;
    }
    return value.dump();  // numbers, true, false, null
}

// A refresh holds the mutex for a moment; a reader of another process may hold it for long, and the script's
// next step must not wait for that reader, so a snapshot that cannot have the mutex is read without it.
constexpr unsigned kSnapshotWaitMs = 2000;
constexpr unsigned kHolderTakeWaitMs = 10000;
constexpr DWORD kWorkerEndWaitMs = 5000;
constexpr DWORD kMutexAccess = SYNCHRONIZE | 0x0001u;  // MUTEX_MODIFY_STATE

unsigned machineRequests(SimMachine* machine) {
    std::lock_guard<std::mutex> guard(machine->countsLock);
    unsigned total = 0;
    for (const auto& r : machine->requests) total += r.second;
    return total;
}

// Hot-plug reconciliation runs on every wake before the worker takes the data-set mutex (phy information, and for
// a device plugged or swapped its open, address and IDENTIFY, however many); the refresh follows under the mutex
// and asks each CSMI controller for its status, each other disk for its SMART status (and an SSD for its wear
// log), each XIDE controller through its pass-through. So the wake's refresh has begun, and holds the mutex, once
// the machine has answered one of those.
unsigned refreshOnlyRequests(SimMachine* machine) {
    unsigned total = 0;
    std::vector<std::shared_ptr<SimCsmiController>> controllers;
    {
        std::lock_guard<std::mutex> guard(machine->stateLock);
        for (const auto& [path, device] : machine->devices)
            if (auto c = std::dynamic_pointer_cast<SimCsmiController>(device)) controllers.push_back(c);
    }
    for (const auto& c : controllers) total += c->counters().requests[kSimCsmiGetCntlrStatus];
    std::lock_guard<std::mutex> guard(machine->countsLock);
    for (DWORD code : {kIoctlSmartSendDriveCommand, kIoctlAtaPassThrough, kIoctlScsiPassThroughDirect}) {
        auto found = machine->requests.find(code);
        if (found != machine->requests.end()) total += found->second;
    }
    return total;
}

// Snapshots between steps do not probe the keys' volatility: the probe creates a subkey, which would stand in the
// way of a worker that deletes and recreates a key outside the mutex (hot-plug reconciliation of AtaDisk).

// A thread of the tool that holds the data-set mutex as another process of the agent would. While it holds it,
// no refresh can publish, so the tool reads its snapshots without the mutex; `guard` keeps it from letting go
// in the middle of such a read.
struct Holders {
    std::mutex guard;
    unsigned holding = 0;
};

struct Holder {
    Holders* holders = nullptr;
    unsigned ms = 0;
    std::promise<void> taken;  // set once the outcome of the take is known
    DWORD wait = 0;
    DWORD error = 0;
    HANDLE thread = nullptr;
};

DWORD WINAPI holderMain(LPVOID argument) {
    Holder* h = static_cast<Holder*>(argument);
    // Opened, never made: the worker's mutex is the one to hold, and one made here would be refused by a worker
    // that starts later.
    HANDLE mutex = OpenMutexA(kMutexAccess, FALSE, kDataSetMutexName);
    if (mutex == nullptr) {
        h->error = GetLastError();
        h->taken.set_value();
        return 0;
    }
    h->wait = WaitForSingleObject(mutex, kHolderTakeWaitMs);
    bool owned = h->wait == WAIT_OBJECT_0 || h->wait == WAIT_ABANDONED_0;
    if (owned) {
        std::lock_guard<std::mutex> guard(h->holders->guard);
        h->holders->holding++;
    }
    h->taken.set_value();
    if (owned) {
        Sleep(h->ms);
        std::lock_guard<std::mutex> guard(h->holders->guard);
        h->holders->holding--;
        ReleaseMutex(mutex);
    }
    CloseHandle(mutex);
    return 0;
}

class Runner {
public:
    Runner(const ScriptContext& context) : context_(context) {}

    void run(const std::vector<SimScriptStep>& steps, const StepSink& sink) {
        std::vector<RegistryKeyCopy> last;
        bool haveLast = false;
        for (const SimScriptStep& s : steps) {
            StepOutcome o;
            o.name = s.name;
            o.place = s.place;
            o.comment = s.comment;
            unsigned before = machineRequests(context_.machine);
            runStep(s, o);
            o.requests = machineRequests(context_.machine) - before;
            // Holders end before the last snapshot, so that it is taken under the mutex like any other; those that
            // have let go already are done with at once, so that a long script keeps no ended threads.
            if (&s == &steps.back()) joinHolders();
            reapHolders();
            o.events = newEvents();
            o.subServiceRunning = subServiceRunsAfter(s, o);
            DataSetRead read = snapshot();
            o.status = read.status;
            if (read.usedMutex && !read.mutex.taken)
                o.detail += std::string(o.detail.empty() ? "" : "; ") +
                            "data set read without the mutex: " + describeMutex(read.mutex);
            if (!haveLast || !sameTree(read, last)) {
                o.dataSetChanged = true;
                last = read.keys;
                if (read.result != 0) last.clear();
                haveLast = true;
                o.dataSet = std::move(read);
            }
            sink(static_cast<size_t>(&s - steps.data()), o);
        }
        joinHolders();
    }

private:
    void runStep(const SimScriptStep& s, StepOutcome& o) {
        switch (s.kind) {
            case SimStepKind::Start:
                o.hasCode = true;
                o.code = 1;
                o.result = context_.control(1, context_.hostKey);
                break;
            case SimStepKind::Control:
                o.hasCode = true;
                o.code = s.code;
                o.result = context_.control(static_cast<WORD>(s.code), nullptr);
                break;
            case SimStepKind::Wait:
                Sleep(s.ms);
                o.detail = "waited " + std::to_string(s.ms) + " ms";
                break;
            case SimStepKind::HoldMutex: holdMutex(s, o); break;
            case SimStepKind::Collect: collect(s, o); break;
            case SimStepKind::Change: {
                const SimMachineChange* change = simFindMachineChange(s.change);
                std::string error;
                if (change == nullptr || !change->apply(s.arguments, *context_.machine, error)) {
                    o.result = ERROR_INVALID_PARAMETER;
                    o.detail = "change " + s.change + " not made: " + error;
                } else {
                    std::string words = changeArgumentsInWords(s.arguments);
                    o.detail = "change " + s.change + (words.empty() ? "" : ": " + words);
                }
                break;
            }
        }
    }

    void holdMutex(const SimScriptStep& s, StepOutcome& o) {
        auto h = std::make_unique<Holder>();
        h->holders = &holders_;
        h->ms = s.ms;
        std::future<void> taken = h->taken.get_future();
        h->thread = CreateThread(nullptr, 0, holderMain, h.get(), 0, nullptr);
        if (h->thread == nullptr) {
            o.result = GetLastError();
            o.detail = "no thread to hold the mutex";
            return;
        }
        taken.wait();
        if (h->error != 0) {
            o.result = h->error;
            o.detail = std::string("the mutex ") + kDataSetMutexName +
                       (h->error == ERROR_FILE_NOT_FOUND ? " does not exist: no worker is running" : " could not be opened");
        } else if (h->wait != WAIT_OBJECT_0 && h->wait != WAIT_ABANDONED_0) {
            o.result = h->wait;
            o.detail = std::string("the mutex ") + kDataSetMutexName + " could not be taken";
        } else {
            o.detail = std::string("holding ") + kDataSetMutexName + " for " + std::to_string(s.ms) + " ms";
        }
        holderList_.push_back(std::move(h));
    }

    void collect(const SimScriptStep& s, StepOutcome& o) {
        HANDLE event = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kCollectEventName);
        if (event == nullptr) {
            o.result = GetLastError();
            o.detail = std::string(kCollectEventName) + " does not exist: no worker is running";
            return;
        }
        unsigned before = machineRequests(context_.machine);
        // Taken before the signal: the worker may refresh before this thread runs again.
        const unsigned refreshBefore = refreshOnlyRequests(context_.machine);
        SetEvent(event);
        CloseHandle(event);
        if (!s.waitForRefresh) {
            o.detail = "signalled the collect event";
            return;
        }
        DWORD start = GetTickCount();
        if (s.requests != 0) {
            while (machineRequests(context_.machine) - before < s.requests) {
                if (GetTickCount() - start >= s.timeoutMs) {
                    o.result = WAIT_TIMEOUT;
                    o.detail = "signalled the collect event; the machine answered " +
                               std::to_string(machineRequests(context_.machine) - before) + " of the " +
                               std::to_string(s.requests) + " requests within " + std::to_string(s.timeoutMs) + " ms";
                    return;
                }
                Sleep(2);
            }
        } else {
            // The collect's own refresh, whatever requests it sends (a poll before it may have built or removed a
            // disk, so that poll's count is no measure): once it has sent a request only a refresh sends, the
            // worker holds the mutex, and taking the mutex then waits for the refresh to publish.
            while (refreshOnlyRequests(context_.machine) == refreshBefore) {
                if (GetTickCount() - start >= s.timeoutMs) {
                    o.result = WAIT_TIMEOUT;
                    o.detail = "signalled the collect event; no refresh began within " + std::to_string(s.timeoutMs) +
                               " ms (the machine answered " +
                               std::to_string(machineRequests(context_.machine) - before) + " requests)";
                    return;
                }
                Sleep(1);
            }
        }
        // The refresh's last request is answered while the worker holds the mutex: once it is ours, the refresh
        // has published.
        HANDLE mutex = OpenMutexA(kMutexAccess, FALSE, kDataSetMutexName);
        if (mutex != nullptr) {
            DWORD elapsed = GetTickCount() - start;
            DWORD wait = WaitForSingleObject(mutex, s.timeoutMs > elapsed ? s.timeoutMs - elapsed : 0);
            if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0) ReleaseMutex(mutex);
            CloseHandle(mutex);
            if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED_0) {
                o.result = wait;
                o.detail = "signalled the collect event; the refresh did not give back the mutex in time";
                return;
            }
        }
        o.detail = "signalled the collect event; the refresh it caused has published";
    }

    // A worker that took the stop command ends by itself a moment after it answered; the step's state is the one
    // it leaves once it has ended.
    static bool subServiceRunsAfter(const SimScriptStep& s, const StepOutcome& o) {
        bool running = probeSubService(nullptr).running;
        if (s.kind != SimStepKind::Control || s.code != 4 || o.result != 0) return running;
        DWORD start = GetTickCount();
        while (running && GetTickCount() - start < kWorkerEndWaitMs) {
            Sleep(5);
            running = probeSubService(nullptr).running;
        }
        return running;
    }

    std::vector<SimEvent> newEvents() { return simTakeEvents(); }

    DataSetRead snapshot() {
        {
            std::lock_guard<std::mutex> guard(holders_.guard);
            if (holders_.holding != 0) return readDataSetUnguarded(false);
        }
        return readDataSetUnderMutex(kSnapshotWaitMs, false);
    }

    static bool sameTree(const DataSetRead& read, const std::vector<RegistryKeyCopy>& last) {
        const std::vector<RegistryKeyCopy> none;
        const std::vector<RegistryKeyCopy>& keys = read.result == 0 ? read.keys : none;
        if (keys.size() != last.size()) return false;
        for (size_t i = 0; i < keys.size(); ++i) {
            if (keys[i].path != last[i].path || keys[i].values.size() != last[i].values.size()) return false;
            for (size_t j = 0; j < keys[i].values.size(); ++j) {
                const RegistryValueCopy& a = keys[i].values[j];
                const RegistryValueCopy& b = last[i].values[j];
                if (a.name != b.name || a.type != b.type || a.data != b.data) return false;
            }
        }
        return true;
    }

    void reapHolders() {
        auto ended = [](const std::unique_ptr<Holder>& h) {
            if (WaitForSingleObject(h->thread, 0) != WAIT_OBJECT_0) return false;
            CloseHandle(h->thread);
            return true;
        };
        holderList_.erase(std::remove_if(holderList_.begin(), holderList_.end(), ended), holderList_.end());
    }

    void joinHolders() {
        for (auto& h : holderList_) {
            WaitForSingleObject(h->thread, INFINITE);
            CloseHandle(h->thread);
        }
        holderList_.clear();
    }

    ScriptContext context_;
    Holders holders_;
    std::vector<std::unique_ptr<Holder>> holderList_;
};

}  // namespace

void runScript(const ScriptContext& context, const std::vector<SimScriptStep>& steps, const StepSink& sink) {
    simClearEvents();
    Runner runner(context);
    runner.run(steps, sink);
}

std::vector<StepOutcome> runScript(const ScriptContext& context, const std::vector<SimScriptStep>& steps) {
    std::vector<StepOutcome> outcomes;
    runScript(context, steps, [&](size_t, const StepOutcome& o) { outcomes.push_back(o); });
    return outcomes;
}
