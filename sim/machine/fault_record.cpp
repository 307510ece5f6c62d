#include "machine/fault_record.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "machine/device_kinds.h"
#include "machine/machine.h"
#include "machine/machine_file.h"
#include "machine/request_faults.h"

using nlohmann::json;

namespace {

bool faultMatches(const SimFault& f, const SimFaultRequest& r) {
    return (f.device.empty() || f.device == r.device) && (f.code == 0 || f.code == r.code) &&
           (f.function < 0 || f.function == r.function) && (f.command < 0 || f.command == r.command) &&
           (f.logAddress < 0 || f.logAddress == r.logAddress) && (f.phy < 0 || f.phy == r.phy) &&
           (f.port < 0 || f.port == r.port) && (f.member < 0 || f.member == r.member) &&
           (f.disk.empty() || f.disk == r.disk);
}

// The ATA commands a fault names in words; any other is given as a number.
constexpr SimJsonName kFaultCommands[] = {
    {"IDENTIFY", 0xEC}, {"IDENTIFY PACKET", 0xA1}, {"SMART", 0xB0}, {"READ LOG EXT", 0x2F}};

constexpr SimJsonName kFaultTimes[] = {{"always", kSimFaultAlways}, {"once", 1}};

constexpr SimJsonName kFaultAtaAnswers[] = {{"aborted", uint64_t(SimFaultAtaAnswer::aborted)},
                                            {"emptyTransfer", uint64_t(SimFaultAtaAnswer::emptyTransfer)}};

// What a request carries that a disk never sees: a disk's fault cannot be narrowed by it.
constexpr const char* kFaultRequestOnlyFields[] = {"device", "request", "function", "phy", "port", "member",
                                                   "ntStatus"};

thread_local SimMachine* tAnsweringMachine = nullptr;

bool sameFault(const SimFault& a, const SimFault& b) {
    return a.device == b.device && a.code == b.code && a.function == b.function && a.command == b.command &&
           a.logAddress == b.logAddress && a.phy == b.phy && a.port == b.port && a.member == b.member &&
           a.disk == b.disk && a.after == b.after && a.times == b.times && a.delayMs == b.delayMs &&
           a.windowsError == b.windowsError && a.ntStatus == b.ntStatus && a.driverReturnCode == b.driverReturnCode &&
           a.reply == b.reply && a.ataAnswer == b.ataAnswer;
}

// The first armed fault the request meets acts: every fault it matches on the way counts the request, the one
// that acts counts its firing and is copied to *acting. diskFaults: only a disk's own faults, asked where the disk
// answers; otherwise a disk's faults never match, the request naming no disk.
bool takeFiring(SimFaultRecord& record, const SimFaultRequest& request, bool diskFaults, SimFault* acting) {
    std::lock_guard<std::mutex> guard(record.lock);
    for (SimFault& f : record.faults) {
        if ((diskFaults && f.disk.empty()) || !faultMatches(f, request)) continue;
        ++f.matched;
        if (f.matched <= f.after) continue;
        if (f.times != kSimFaultAlways && f.fired >= f.times) continue;
        ++f.fired;
        *acting = f;
        return true;
    }
    return false;
}

bool readFaultSigned(const json& object, const std::string& place, const char* field, uint64_t max, int64_t* out,
                std::string& error) {
    uint64_t number = 0;
    if (!object.contains(field)) return true;
    if (!simJsonNumber(object[field], simJsonPlace(place, field), max, &number, error)) return false;
    *out = int64_t(number);
    return true;
}

}  // namespace

bool simApplyMachineFault(SimMachine& machine, SimFaultRequest& request, const void* in, DWORD inLength, void* out,
                          DWORD outLength, DWORD* returned, uint32_t* result) {
    SimFaultRecord& record = machine.faultRecord;
    {
        std::lock_guard<std::mutex> guard(record.lock);
        if (record.faults.empty()) return false;
    }
    SimFaultDecoder decoder{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> guard(simDeviceKindsLock());
        auto found = simDeviceKinds().faultDecoders.find(request.code);
        if (found != simDeviceKinds().faultDecoders.end()) decoder = found->second;
    }
    if (decoder.decode != nullptr && in != nullptr) decoder.decode(machine, in, inLength, &request);
    SimFault acting;
    if (!takeFiring(record, request, false, &acting)) return false;
    if (acting.delayMs != 0) simSleepForRequest(acting.delayMs);
    if (request.nt && (acting.ntStatus != 0 || acting.windowsError != 0)) {
        *returned = 0;
        *result = acting.ntStatus != 0 ? acting.ntStatus : acting.windowsError;
        return true;
    }
    if (acting.windowsError != 0) {
        *returned = 0;
        *result = acting.windowsError;
        return true;
    }
    if (acting.driverReturnCode && decoder.writeReturnCode != nullptr &&
        decoder.writeReturnCode(out, outLength, *acting.driverReturnCode, returned)) {
        *result = 0;
        return true;
    }
    if (acting.reply) {
        DWORD size = static_cast<DWORD>(std::min<size_t>(acting.reply->size(), outLength));
        if (out != nullptr && size != 0) std::memcpy(out, acting.reply->data(), size);
        *returned = out != nullptr ? size : 0;
        *result = 0;
        return true;
    }
    return false;
}

bool simApplyDiskFault(SimMachine& machine, const SimFaultRequest& request, SimFault* acting) {
    // A fault of no disk acted, if at all, when the request came in.
    if (!takeFiring(machine.faultRecord, request, true, acting)) return false;
    if (acting->delayMs != 0) simSleepForRequest(acting->delayMs);
    return acting->windowsError != 0 || acting->ataAnswer != SimFaultAtaAnswer::none || bool(acting->reply);
}

SimMachine* simAnsweringMachine() { return tAnsweringMachine; }

SimAnsweringMachine::SimAnsweringMachine(SimMachine* machine) : previous(tAnsweringMachine) {
    tAnsweringMachine = machine;
}

SimAnsweringMachine::~SimAnsweringMachine() { tAnsweringMachine = previous; }

void simKeepFault(SimMachine& machine, const SimFault& fault, bool armed) {
    {
        std::lock_guard<std::mutex> guard(machine.faultRecord.lock);
        std::vector<SimFault>& faults = machine.faultRecord.faults;
        auto at = std::find_if(faults.begin(), faults.end(), [&](const SimFault& f) { return f.name == fault.name; });
        if (!armed) {
            if (at != faults.end()) faults.erase(at);
            return;
        }
        if (at != faults.end() && sameFault(*at, fault)) return;
    }
    simArmFault(machine, fault);
}

std::string simArmFault(SimMachine& machine, SimFault fault) {
    std::lock_guard<std::mutex> guard(machine.faultRecord.lock);
    std::vector<SimFault>& faults = machine.faultRecord.faults;
    if (fault.name.empty()) {
        for (size_t n = faults.size() + 1;; ++n) {
            std::string name = "fault " + std::to_string(n);
            if (std::none_of(faults.begin(), faults.end(), [&](const SimFault& f) { return f.name == name; })) {
                fault.name = name;
                break;
            }
        }
    }
    fault.matched = fault.fired = 0;
    for (SimFault& f : faults) {
        if (f.name == fault.name) {
            f = fault;
            return fault.name;
        }
    }
    faults.push_back(fault);
    return fault.name;
}

bool simHealFault(SimMachine& machine, const std::string& name) {
    std::lock_guard<std::mutex> guard(machine.faultRecord.lock);
    std::vector<SimFault>& faults = machine.faultRecord.faults;
    if (name.empty()) {
        faults.clear();
        return true;
    }
    auto at = std::find_if(faults.begin(), faults.end(), [&](const SimFault& f) { return f.name == name; });
    if (at == faults.end()) return false;
    faults.erase(at);
    return true;
}

void simHealFaultsNamed(SimMachine& machine, const std::string& prefix) {
    std::lock_guard<std::mutex> guard(machine.faultRecord.lock);
    std::erase_if(machine.faultRecord.faults,
                  [&](const SimFault& f) { return f.name.compare(0, prefix.size(), prefix) == 0; });
}

uint32_t simFaultFired(SimMachine& machine, const std::string& name) {
    std::lock_guard<std::mutex> guard(machine.faultRecord.lock);
    for (const SimFault& f : machine.faultRecord.faults)
        if (f.name == name) return f.fired;
    return 0;
}

uint32_t simFaultsFired(SimMachine& machine) {
    std::lock_guard<std::mutex> guard(machine.faultRecord.lock);
    uint32_t total = 0;
    for (const SimFault& f : machine.faultRecord.faults) total += f.fired;
    return total;
}

uint64_t simFaultRecordDelayMs(SimMachine& machine, const std::string& device, DWORD code) {
    std::lock_guard<std::mutex> guard(machine.faultRecord.lock);
    for (const SimFault& f : machine.faultRecord.faults) {
        if (f.device == device && f.code == code && f.function < 0 && f.command < 0 && f.logAddress < 0 && f.phy < 0 &&
            f.port < 0 && f.member < 0 && f.disk.empty())
            return f.delayMs;
    }
    return 0;
}

uint64_t simFaultRecordXideDelayMs(SimMachine& machine, int port, uint32_t function) {
    std::lock_guard<std::mutex> guard(machine.faultRecord.lock);
    for (const SimFault& f : machine.faultRecord.faults) {
        if (f.device.empty() && f.port == port && f.function == int64_t(function) && f.member < 0 && f.command < 0 &&
            f.logAddress < 0 && f.phy < 0 && f.disk.empty())
            return f.delayMs;
    }
    return 0;
}

bool simLoadFault(const json& value, const std::string& place, const std::string& device, SimFault* fault,
                  std::string& error) {
    if (!simJsonCheckObject(value, place,
                            {"name", "device", "request", "function", "command", "logAddress", "phy", "port",
                             "member", "disk", "after", "times", "delayMs", "windowsError", "ntStatus",
                             "driverReturnCode", "replyHex", "ataAnswer"},
                            error))
        return false;
    SimFault f;
    if (!simJsonString(value, place, "name", false, &f.name, error)) return false;
    if (value.contains("disk")) {
        if (!simJsonString(value, place, "disk", true, &f.disk, error)) return false;
        if (f.disk.empty()) return simJsonFail(error, simJsonPlace(place, "disk"), "a disk's name, not empty");
        for (const char* field : kFaultRequestOnlyFields)
            if (value.contains(field))
                return simJsonFail(error, simJsonPlace(place, field),
                                   "a disk's fault is met where the disk answers: it matches \"command\" and "
                                   "\"logAddress\" only");
    }
    if (value.contains("ataAnswer") && f.disk.empty())
        return simJsonFail(error, simJsonPlace(place, "ataAnswer"), "only a disk's fault (\"disk\") answers as the disk");
    std::string path = device;
    if (!simJsonString(value, place, "device", false, &path, error)) return false;
    f.device = f.disk.empty() ? simUpperPath(path) : std::string();
    if (value.contains("request")) {
        const json& request = value["request"];
        if (request.is_string() && !simJsonIsHexNumber(request)) {
            if (!simRequestCodeByName(request.get<std::string>(), &f.code))
                return simJsonFail(error, simJsonPlace(place, "request"), "no request of that name");
        } else {
            uint64_t number = 0;
            if (!simJsonNumber(request, simJsonPlace(place, "request"), 0xFFFFFFFFu, &number, error)) return false;
            f.code = DWORD(number);
        }
    }
    if (!readFaultSigned(value, place, "function", 0xFFFFFFFFu, &f.function, error) ||
        !readFaultSigned(value, place, "logAddress", 0xFF, &f.logAddress, error) ||
        !readFaultSigned(value, place, "phy", 0xFF, &f.phy, error) ||
        !readFaultSigned(value, place, "port", 0xFF, &f.port, error) ||
        !readFaultSigned(value, place, "member", 3, &f.member, error))
        return false;
    if (value.contains("command")) {
        uint64_t command = 0;
        if (!simJsonName(value, place, "command", kFaultCommands, 0xFF, true, &command, error)) return false;
        f.command = int64_t(command);
    }
    uint64_t number = 0;
    if (!simJsonUnsigned(value, place, "after", 0xFFFFFFFFu, false, &number, error)) return false;
    f.after = uint32_t(number);
    number = kSimFaultAlways;
    if (!simJsonName(value, place, "times", kFaultTimes, 0xFFFFFFFFu, false, &number, error)) return false;
    f.times = uint32_t(number);
    number = 0;
    if (!simJsonUnsigned(value, place, "delayMs", 60000, false, &number, error)) return false;
    f.delayMs = uint32_t(number);
    number = 0;
    if (!simJsonUnsigned(value, place, "windowsError", 0xFFFFFFFFu, false, &number, error)) return false;
    f.windowsError = uint32_t(number);
    number = 0;
    if (!simJsonUnsigned(value, place, "ntStatus", 0xFFFFFFFFu, false, &number, error)) return false;
    f.ntStatus = uint32_t(number);
    if (value.contains("driverReturnCode")) {
        number = 0;
        if (!simJsonUnsigned(value, place, "driverReturnCode", 0xFFFFFFFFu, true, &number, error)) return false;
        f.driverReturnCode = uint32_t(number);
    }
    if (value.contains("replyHex")) {
        std::vector<uint8_t> bytes;
        if (!simJsonHexBytes(value["replyHex"], simJsonPlace(place, "replyHex"), &bytes, error)) return false;
        if (bytes.empty() || bytes.size() > 65536)
            return simJsonFail(error, simJsonPlace(place, "replyHex"), "a reply of 1 to 65536 bytes");
        f.reply = std::move(bytes);
    }
    if (value.contains("ataAnswer")) {
        number = 0;
        if (!simJsonName(value, place, "ataAnswer", kFaultAtaAnswers, kSimJsonNamesOnly, true, &number, error))
            return false;
        f.ataAnswer = SimFaultAtaAnswer(number);
    }
    if (!f.disk.empty()) {
        if (f.driverReturnCode && f.windowsError == 0)
            return simJsonFail(error, simJsonPlace(place, "driverReturnCode"),
                               "a disk's failing request gives \"windowsError\"; the return code is its CSMI phy's");
        int diskAnswers = (f.windowsError != 0) + bool(f.reply) + (f.ataAnswer != SimFaultAtaAnswer::none);
        if (diskAnswers > 1)
            return simJsonFail(error, place, "give one of \"windowsError\", \"replyHex\" or \"ataAnswer\"");
        if (diskAnswers == 0 && f.delayMs == 0)
            return simJsonFail(error, place,
                               "give a \"delayMs\", \"windowsError\", \"replyHex\" or \"ataAnswer\"");
        *fault = std::move(f);
        return true;
    }
    int answers = (f.windowsError != 0) + (f.ntStatus != 0) + bool(f.driverReturnCode) + bool(f.reply);
    if (answers > 1)
        return simJsonFail(error, place,
                           "give one of \"windowsError\", \"ntStatus\", \"driverReturnCode\" or \"replyHex\"");
    if (answers == 0 && f.delayMs == 0)
        return simJsonFail(error, place,
                           "give a \"delayMs\", \"windowsError\", \"ntStatus\", \"driverReturnCode\" or \"replyHex\"");
    *fault = std::move(f);
    return true;
}

namespace {

// A disk's fault names a disk of "ataDisks" (a disk described in place has no name to give), so that a misspelt
// name is refused rather than never met. The section loads after "ataDisks": sections load by name.
bool checkFaultDisk(const SimFault& fault, const SimMachine& machine, const std::string& place, std::string& error) {
    if (fault.disk.empty() || machine.ataDisks.count(fault.disk) != 0) return true;
    return simJsonFail(error, simJsonPlace(place, "disk"), "no disk \"" + fault.disk + "\" in ataDisks");
}

// The machine file's "faults": the record as loaded, before the sub-service starts.
bool loadFaultSection(const json& section, SimMachine& machine, std::string& error) {
    if (!simJsonCheckArray(section, "faults", error)) return false;
    std::vector<SimFault> loaded;
    for (size_t i = 0; i < section.size(); ++i) {
        SimFault fault;
        if (!simLoadFault(section[i], simJsonPlace("faults", i), "", &fault, error) ||
            !checkFaultDisk(fault, machine, simJsonPlace("faults", i), error))
            return false;
        for (const SimFault& other : loaded)
            if (!fault.name.empty() && other.name == fault.name)
                return simJsonFail(error, simJsonPlace(simJsonPlace("faults", i), "name"), "given twice");
        loaded.push_back(std::move(fault));
    }
    for (SimFault& fault : loaded) simArmFault(machine, std::move(fault));
    return true;
}

// {"change": "fault", ...one fault...} arms it; {"change": "fault", "heal": NAME} or {"heal": "all"} removes;
// {"change": "fault", "fired": NAME, "times": N} fails unless the fault acted exactly N times (at least once
// without "times").
bool readFaultChange(const json& args, const std::string& place, SimFault* fault, std::string* heal,
                     std::string* fired, int64_t* times, std::string& error) {
    if (args.contains("heal")) {
        if (!simJsonCheckObject(args, place, {"heal"}, error) ||
            !simJsonString(args, place, "heal", true, heal, error))
            return false;
        return true;
    }
    if (args.contains("fired")) {
        uint64_t number = 0;
        if (!simJsonCheckObject(args, place, {"fired", "times"}, error) ||
            !simJsonString(args, place, "fired", true, fired, error))
            return false;
        if (args.contains("times")) {
            if (!simJsonUnsigned(args, place, "times", 0xFFFFFFFFu, true, &number, error)) return false;
            *times = int64_t(number);
        }
        return true;
    }
    return simLoadFault(args, place, "", fault, error);
}

bool checkFaultChange(const json& args, SimMachine& machine, const std::string& place, std::string& error) {
    SimFault fault;
    std::string heal, fired;
    int64_t times = -1;
    return readFaultChange(args, place, &fault, &heal, &fired, &times, error) &&
           checkFaultDisk(fault, machine, place, error);
}

bool applyFaultChange(const json& args, SimMachine& machine, std::string& error) {
    SimFault fault;
    std::string heal, fired;
    int64_t times = -1;
    if (!readFaultChange(args, "change", &fault, &heal, &fired, &times, error)) return false;
    if (!heal.empty()) {
        if (simHealFault(machine, heal == "all" ? "" : heal)) return true;
        return simJsonFail(error, "change.heal", "no fault \"" + heal + "\" is armed");
    }
    if (!fired.empty()) {
        uint32_t count = simFaultFired(machine, fired);
        if (times < 0 ? count != 0 : count == uint32_t(times)) return true;
        return simJsonFail(error, "change.fired",
                           "\"" + fired + "\" acted " + std::to_string(count) + " times" +
                               (times < 0 ? "" : ", expected " + std::to_string(times)));
    }
    simArmFault(machine, std::move(fault));
    return true;
}

}  // namespace

void simAddFaultRecordKind(SimDeviceKinds& kinds) {
    kinds.sections["faults"] = loadFaultSection;
    kinds.changes["fault"] = {checkFaultChange, applyFaultChange,
                              "a request fault armed, healed or checked: the fields of a fault (\"faults\" in the "
                              "machine file), or heal (a name, \"all\"), or fired (a name) with times"};
}
