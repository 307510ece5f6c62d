// The machine's one record of request faults. Every request a device model is sent passes through
// simApplyMachineFault on its way in (sim_os.cpp), whatever kind of device answers it: a fault matches a device
// (a path; a CSMI phy; an XIDE controller by its port, and one member of it; an ATA disk, met where the disk
// answers, simApplyDiskFault, whichever drive, phy or member reaches it; a failing SMART verdict is one), a request (the control code and, where the code carries several operations, the
// function, command or log address inside it), starts after so many matching requests, acts once, N times or for
// good, and delays, fails with a Windows error or an NTSTATUS, answers a driver return code, or gives reply bytes.
// Every firing is counted, so that a test or a script step can tell that the fault it armed was met.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vlwin32.h"

// What a request is, as far as the record can tell: the path and control code always, the rest where the kind
// that owns the code decodes it from the request's bytes (-1: the request carries no such thing).
struct SimFaultRequest {
    std::string device;     // upper-case path
    DWORD code = 0;         // DeviceIoControl or NtDeviceIoControlFile control code
    int64_t function = -1;  // a CSMI control code inside the miniport request, an XIDE function
    int64_t command = -1;   // the ATA command inside a SMART, ATA or STP pass-through request
    int64_t logAddress = -1;
    int64_t phy = -1;  // the CSMI phy an STP pass-through addresses
    int64_t port = -1;    // the port of the XIDE controller a vendor XIDE request reaches
    int64_t member = -1;  // the member disk (deviceIndex) an XIDE IDENTIFY or SMART verdict asks
    bool nt = false;   // an NtDeviceIoControlFile request
    // The ATA disk that answers: named only where the disk model asks the record (simApplyDiskFault), so that a
    // disk's fault follows the disk through whichever drive, phy or member reaches it.
    std::string disk;
};

// What a fault makes an ATA disk answer, besides a failing request (windowsError).
enum class SimFaultAtaAnswer {
    none,
    emptyTransfer,  // the command succeeds and transfers nothing
    aborted,        // the disk aborts the command (error register ABRT), transferring nothing
};

constexpr uint32_t kSimFaultAlways = 0;
// The CSMI return code a disk's failing request answers on a phy when the fault names none (CSMI_SAS_STATUS_FAILED).
constexpr uint32_t kSimFaultDiskReturnCode = 1;

struct SimFault {
    std::string name;  // how tests and scripts refer to it; the file gives one or the loader makes one
    // What it matches; empty or -1 matches anything.
    std::string device;  // upper-case path
    DWORD code = 0;      // 0: any control code
    int64_t function = -1;
    int64_t command = -1;
    int64_t logAddress = -1;
    int64_t phy = -1;
    int64_t port = -1;
    int64_t member = -1;
    std::string disk;  // a disk's own fault, met only where the disk answers (SimAtaDiskDescription::name)
    uint32_t after = 0;              // matching requests let through before it acts
    uint32_t times = kSimFaultAlways;  // how many times it acts; kSimFaultAlways: for good
    // What it does: a delay first, then at most one of the rest decides the answer.
    uint32_t delayMs = 0;
    uint32_t windowsError = 0;  // DeviceIoControl fails with it
    uint32_t ntStatus = 0;      // NtDeviceIoControlFile answers it
    // Written where the kind's driver answers its own return code; a disk's fault gives it beside windowsError,
    // for the CSMI phy in front of the disk (kSimFaultDiskReturnCode when absent).
    std::optional<uint32_t> driverReturnCode;
    std::optional<std::vector<uint8_t>> reply;  // copied to the output buffer (a disk's: its data); the request succeeds
    SimFaultAtaAnswer ataAnswer = SimFaultAtaAnswer::none;  // a disk's fault: how the disk answers the command
    // Counted under the record's lock.
    uint32_t matched = 0;
    uint32_t fired = 0;
};

struct SimFaultRecord {
    std::mutex lock;
    std::vector<SimFault> faults;
};

struct SimMachine;

// Decodes what a control code carries (function, command, log address, phy) from the request's input; a kind
// registers one per control code it owns (device_kinds.h); it may look the request's device up in the machine. writeReturnCode writes a driver return code into the
// reply and returns false where the code has none.
struct SimFaultDecoder {
    void (*decode)(SimMachine& machine, const void* in, DWORD inLength, SimFaultRequest* request);
    bool (*writeReturnCode)(void* out, DWORD outLength, uint32_t returnCode, DWORD* returned);
};

// The one place faults act. Returns true when a fault decided the answer: *result is the Windows error (0 for
// success) or, for an NT request, the NTSTATUS, and *returned the bytes written; false when the model answers.
// A delay alone sleeps and returns false.
bool simApplyMachineFault(SimMachine& machine, SimFaultRequest& request, const void* in, DWORD inLength, void* out,
                          DWORD outLength, DWORD* returned, uint32_t* result);

// Asked by an ATA disk model for the command it is about to answer (request.disk, command, logAddress): the
// first armed fault of that disk that matches acts and is counted, and is copied to *acting. A delay alone sleeps
// and returns false.
bool simApplyDiskFault(SimMachine& machine, const SimFaultRequest& request, SimFault* acting);

// The machine whose request a device model is answering on this thread, or null: set by the machine's device
// calls (sim_os.cpp) around the model's answer, so that a model deep behind a driver (an ATA disk behind a phy or
// an XIDE member) asks the record of the machine the request came through. A test that calls a model directly
// sets it with SimAnsweringMachine.
SimMachine* simAnsweringMachine();
struct SimAnsweringMachine {
    explicit SimAnsweringMachine(SimMachine* machine);
    ~SimAnsweringMachine();
    SimAnsweringMachine(const SimAnsweringMachine&) = delete;
    SimAnsweringMachine& operator=(const SimAnsweringMachine&) = delete;
    SimMachine* previous;
};

// Adds a fault (a name is made when it has none: "fault N"); returns its name. A fault of the same name is
// replaced, its counts cleared.
std::string simArmFault(SimMachine& machine, SimFault fault);
// Removes the named fault, or every fault when name is empty; false when none had that name.
bool simHealFault(SimMachine& machine, const std::string& name);
// A fault that stands for a device's own state (a disk's failing verdict): with armed, arms it unless a fault of
// its name that matches and answers the same is armed already, whose counts then go on; without, removes it.
void simKeepFault(SimMachine& machine, const SimFault& fault, bool armed);
// Removes every fault whose name starts with prefix.
void simHealFaultsNamed(SimMachine& machine, const std::string& prefix);
// How many times the named fault acted (0 for a name not armed), and in all.
uint32_t simFaultFired(SimMachine& machine, const std::string& name);
uint32_t simFaultsFired(SimMachine& machine);
// The delay faults add to a request of the device and code that no function, command or phy narrows (the refresh
// reckoning's share), 0 without one.
uint64_t simFaultRecordDelayMs(SimMachine& machine, const std::string& device, DWORD code);
// The delay faults add to one XIDE function of the controller on `port` that no member, command or device narrows.
uint64_t simFaultRecordXideDelayMs(SimMachine& machine, int port, uint32_t function);

// One fault in the machine file's form (docs/machine-file.md, "Faults"). `device` is the path a fault of a
// device's own list takes when the value names none.
bool simLoadFault(const nlohmann::json& value, const std::string& place, const std::string& device, SimFault* fault,
                  std::string& error);
