// The wear log of a simulated solid-state disk: page builders, the READ LOG EXT hook and the "wearLog" object of
// a machine file.
#include "ata/wear_log_pages.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ata/ata_kind.h"
#include "machine/fault_record.h"
#include "machine/machine_file.h"

namespace {

using nlohmann::json;

constexpr size_t kPageSize = 512;
constexpr size_t kPageFlags = 14;
constexpr uint8_t kPageFlagWornOut = 0x08;
constexpr size_t kPagePowerOnHours = 18;
constexpr size_t kPageEnduranceUsed = 26;
constexpr size_t kPageSignature = 64;
constexpr size_t kDirectoryVersion = 0;
constexpr size_t kDirectoryWearPages = 2 * kSimWearLogAddress;

void putBigEndian16(std::vector<uint8_t>& page, size_t offset, uint16_t value) {
    page[offset] = uint8_t(value >> 8);
    page[offset + 1] = uint8_t(value);
}

uint16_t grown(uint16_t base, uint16_t step, unsigned reads) {
    return uint16_t(std::min<uint64_t>(0xFFFF, uint64_t(base) + uint64_t(step) * reads));
}

std::string wearLogFaultPrefix(const SimWearLogState& state) { return "wearLog " + state.disk + " log "; }

// The log's faults as the record's: whatever was armed for the disk's log before ends, with its counts.
void armWearLogFaults(const SimWearLogState& state) {
    simHealFaultsNamed(*state.machine, wearLogFaultPrefix(state));
    for (const auto& [address, description] : state.log.faults) {
        if (description.kind == SimLogFault::none) continue;
        SimFault fault;
        fault.name = wearLogFaultPrefix(state) + std::to_string(address);
        fault.disk = state.disk;
        fault.command = kSimAtaCmdReadLogExt;
        fault.logAddress = address;
        if (description.kind == SimLogFault::requestFails) fault.windowsError = description.windowsError;
        if (description.kind == SimLogFault::emptyTransfer) fault.ataAnswer = SimFaultAtaAnswer::emptyTransfer;
        if (description.kind == SimLogFault::aborted) fault.ataAnswer = SimFaultAtaAnswer::aborted;
        simArmFault(*state.machine, std::move(fault));
    }
}

// Installed as the disk's readLogHook; found again by its type so that a running machine can change the log.
struct WearLogHook {
    std::shared_ptr<SimWearLogState> state;

    // The log's faults are the disk's in the machine's record: the disk model has met them before this is asked.
    bool operator()(const SimAtaRegisters& in, SimAtaDiskDescription& disk, SimAtaOutcome&) const {
        const SimWearLog& log = state->log;
        disk.logs[kSimLogDirectoryAddress] =
            log.rawDirectory ? *log.rawDirectory : simBuildWearLogDirectory(log.directory);
        if (in.lbaLow == kSimWearLogAddress) {
            disk.logs[kSimWearLogAddress] = log.rawPage ? *log.rawPage : simBuildWearPage(state->currentPage());
            ++state->pageReads;
        }
        return false;
    }
};

bool loadRawPage(const json& value, const std::string& place, std::optional<std::vector<uint8_t>>* out,
                 std::string& error) {
    std::vector<uint8_t> bytes;
    if (!simJsonHexBytes(value, place, &bytes, error)) return false;
    if (bytes.size() != kPageSize)
        return simJsonFail(error, place, "a log page is 512 bytes, not " + std::to_string(bytes.size()));
    *out = std::move(bytes);
    return true;
}

bool loadWord(const json& object, const std::string& place, const char* field, uint16_t* out, std::string& error) {
    uint64_t value = *out;
    if (!simJsonUnsigned(object, place, field, 0xFFFF, false, &value, error)) return false;
    *out = uint16_t(value);
    return true;
}

bool loadDirectory(const json& value, const std::string& place, SimWearLog* log, std::string& error) {
    if (!simJsonCheckObject(value, place, {"loggingVersion", "wearPages", "hex"}, error)) return false;
    if (value.contains("hex")) {
        if (value.contains("loggingVersion") || value.contains("wearPages"))
            return simJsonFail(error, place, "either \"hex\" or the fields, not both");
        return loadRawPage(value["hex"], simJsonPlace(place, "hex"), &log->rawDirectory, error);
    }
    return loadWord(value, place, "loggingVersion", &log->directory.loggingVersion, error) &&
           loadWord(value, place, "wearPages", &log->directory.wearPages, error);
}

bool loadPage(const json& value, const std::string& place, SimWearLog* log, std::string& error) {
    if (!simJsonCheckObject(value, place, {"wornOut", "powerOnHours", "enduranceUsed", "signature", "hex"}, error))
        return false;
    if (value.contains("hex")) {
        if (value.size() != 1) return simJsonFail(error, place, "either \"hex\" or the fields, not both");
        return loadRawPage(value["hex"], simJsonPlace(place, "hex"), &log->rawPage, error);
    }
    SimWearPageFields& page = log->page;
    if (!simJsonBool(value, place, "wornOut", &page.wornOut, error)) return false;
    if (!loadWord(value, place, "powerOnHours", &page.powerOnHours, error)) return false;
    if (!loadWord(value, place, "enduranceUsed", &page.enduranceUsed, error)) return false;
    if (value.contains("signature")) {
        std::string signature;
        if (!simJsonString(value, place, "signature", true, &signature, error)) return false;
        if (signature.size() != 4) return simJsonFail(error, simJsonPlace(place, "signature"), "expected 4 characters");
        std::copy(signature.begin(), signature.end(), page.signature.begin());
    }
    return true;
}

bool loadFaults(const json& value, const std::string& place, SimWearLog* log, std::string& error) {
    if (!simJsonCheckArray(value, place, error)) return false;
    for (size_t i = 0; i < value.size(); ++i) {
        const json& item = value[i];
        std::string at = simJsonPlace(place, i);
        if (!simJsonCheckObject(item, at, {"log", "fault", "error"}, error)) return false;
        uint64_t address = 0, windowsError = 1117;
        if (!simJsonUnsigned(item, at, "log", 255, true, &address, error)) return false;
        if (!simJsonUnsigned(item, at, "error", 0xFFFFFFFF, false, &windowsError, error)) return false;
        std::string kind;
        if (!simJsonString(item, at, "fault", true, &kind, error)) return false;
        SimLogFaultDescription fault;
        fault.windowsError = uint32_t(windowsError);
        if (kind == "requestFails") {
            fault.kind = SimLogFault::requestFails;
            if (fault.windowsError == 0)
                return simJsonFail(error, simJsonPlace(at, "error"), "a failing request needs an error other than 0");
        } else if (kind == "emptyTransfer") {
            fault.kind = SimLogFault::emptyTransfer;
        } else if (kind == "aborted") {
            fault.kind = SimLogFault::aborted;
        } else {
            return simJsonFail(error, simJsonPlace(at, "fault"),
                               "expected \"requestFails\", \"emptyTransfer\" or \"aborted\"");
        }
        if (item.contains("error") && fault.kind != SimLogFault::requestFails)
            return simJsonFail(error, simJsonPlace(at, "error"), "only a failing request has an error");
        if (log->faults.count(uint8_t(address)))
            return simJsonFail(error, simJsonPlace(at, "log"), "a second fault for this log");
        log->faults[uint8_t(address)] = fault;
    }
    return true;
}

bool loadWearLogs(const json& section, SimMachine& machine, std::string& error) {
    if (!section.is_object()) return simJsonFail(error, "wearLogs", "expected an object of wear logs by disk name");
    std::vector<std::pair<std::shared_ptr<SimAtaDisk>, SimWearLog>> logs;
    for (auto it = section.begin(); it != section.end(); ++it) {
        std::string place = simJsonPlace("wearLogs", it.key().c_str());
        auto disk = machine.ataDisks.find(it.key());
        if (disk == machine.ataDisks.end())
            return simJsonFail(error, place, "no disk \"" + it.key() + "\" in ataDisks");
        SimWearLog log;
        if (!simLoadWearLog(it.value(), place, &log, error)) return false;
        logs.emplace_back(disk->second, std::move(log));
    }
    auto name = section.begin();
    for (auto& entry : logs) {
        SimWearLog& log = entry.second;
        const std::string disk = name.key();
        ++name;
        entry.first->change([&](SimAtaDiskDescription& description) {
            simAttachWearLog(description, log, machine, disk);
        });
    }
    return true;
}

}  // namespace

void simAddWearLogSection(SimDeviceKinds& kinds) { kinds.sections["wearLogs"] = loadWearLogs; }

std::vector<uint8_t> simBuildWearPage(const SimWearPageFields& fields) {
    std::vector<uint8_t> page(kPageSize, 0);
    if (fields.wornOut) page[kPageFlags] = kPageFlagWornOut;
    putBigEndian16(page, kPagePowerOnHours, fields.powerOnHours);
    putBigEndian16(page, kPageEnduranceUsed, fields.enduranceUsed);
    std::copy(fields.signature.begin(), fields.signature.end(), page.begin() + kPageSignature);
    return page;
}

std::vector<uint8_t> simBuildWearLogDirectory(const SimLogDirectoryFields& fields) {
    std::vector<uint8_t> page(kPageSize, 0);
    page[kDirectoryVersion] = uint8_t(fields.loggingVersion);
    page[kDirectoryVersion + 1] = uint8_t(fields.loggingVersion >> 8);
    page[kDirectoryWearPages] = uint8_t(fields.wearPages);
    page[kDirectoryWearPages + 1] = uint8_t(fields.wearPages >> 8);
    return page;
}

SimWearPageFields SimWearLogState::currentPage() const {
    SimWearPageFields page = log.page;
    page.powerOnHours = grown(page.powerOnHours, log.hoursPerRead, pageReads);
    page.enduranceUsed = grown(page.enduranceUsed, log.endurancePerRead, pageReads);
    return page;
}

std::shared_ptr<SimWearLogState> simAttachWearLog(SimAtaDiskDescription& disk, const SimWearLog& log,
                                                  SimMachine& machine, const std::string& name) {
    auto state = std::make_shared<SimWearLogState>();
    state->log = log;
    state->machine = &machine;
    if (disk.name.empty()) disk.name = name;
    state->disk = disk.name;
    armWearLogFaults(*state);
    // The logs are there from the start, so that a disk's description shows them before the first read.
    disk.logs[kSimLogDirectoryAddress] = log.rawDirectory ? *log.rawDirectory : simBuildWearLogDirectory(log.directory);
    disk.logs[kSimWearLogAddress] = log.rawPage ? *log.rawPage : simBuildWearPage(log.page);
    disk.readLogHook = WearLogHook{state};
    return state;
}

std::shared_ptr<SimWearLogState> simWearLogOf(const SimAtaDisk& disk) {
    SimAtaDiskDescription description = disk.description();
    const WearLogHook* hook = description.readLogHook.target<WearLogHook>();
    return hook ? hook->state : nullptr;
}

bool simChangeWearLog(SimAtaDisk& disk, const std::function<void(SimWearLog&)>& edit) {
    std::shared_ptr<SimWearLogState> state;
    bool faultsChanged = false;
    disk.change([&](SimAtaDiskDescription& description) {
        const WearLogHook* hook = description.readLogHook.target<WearLogHook>();
        if (hook == nullptr) return;
        state = hook->state;
        auto before = state->log.faults;
        edit(state->log);
        faultsChanged = before != state->log.faults;
    });
    if (state && faultsChanged) armWearLogFaults(*state);
    return state != nullptr;
}

bool simLoadWearLog(const json& value, const std::string& place, SimWearLog* out, std::string& error) {
    if (!simJsonCheckObject(value, place, {"directory", "page", "growth", "faults"}, error)) return false;
    SimWearLog log;
    if (value.contains("directory") &&
        !loadDirectory(value["directory"], simJsonPlace(place, "directory"), &log, error))
        return false;
    if (value.contains("page") && !loadPage(value["page"], simJsonPlace(place, "page"), &log, error)) return false;
    if (value.contains("growth")) {
        const json& growth = value["growth"];
        std::string at = simJsonPlace(place, "growth");
        if (!simJsonCheckObject(growth, at, {"hoursPerRead", "endurancePerRead"}, error)) return false;
        if (!loadWord(growth, at, "hoursPerRead", &log.hoursPerRead, error)) return false;
        if (!loadWord(growth, at, "endurancePerRead", &log.endurancePerRead, error)) return false;
        if (log.rawPage && (log.hoursPerRead || log.endurancePerRead))
            return simJsonFail(error, at, "a raw page does not grow");
    }
    if (value.contains("faults") && !loadFaults(value["faults"], simJsonPlace(place, "faults"), &log, error))
        return false;
    *out = std::move(log);
    return true;
}
