// The changes a script can make to a running IDE RAID driver (docs/xide.md): a member failing, a rebuild starting
// and finishing, a spare added or removed, a logical drive created or deleted, a function failing. Each is checked for
// its fields before the script runs; whether the drive or member it names exists is decided when it is made, since an
// earlier step may have created or deleted it.
#include <algorithm>
#include <memory>

#include "machine/machine_change.h"
#include "machine/machine_file.h"
#include "xide/xide_driver.h"
#include "xide/xide_kind.h"
#include "xide/xide_machine_file.h"

using nlohmann::json;

namespace {

constexpr uint32_t kDriveOk = 0;
constexpr uint32_t kDriveDegraded = 2;

struct Target {
    std::shared_ptr<SimXideDriver> driver;
    uint64_t port = 0;
    uint64_t drive = 0;
    uint64_t device = 0;
};

bool readTarget(const json& args, SimMachine& machine, const std::string& place, bool withDrive, bool withDevice,
                Target* t, std::string& error) {
    uint64_t port = 0;
    if (!simJsonUnsigned(args, place, "port", 255, true, &port, error)) return false;
    t->port = port;
    t->driver = simFindXideDriver(machine, int(port));
    if (!t->driver)
        return simJsonFail(error, simJsonPlace(place, "port"),
                           "the machine has no XIDE driver on port " + std::to_string(port));
    if (withDrive && !simJsonUnsigned(args, place, "drive", kSimXideLogicalDrives - 1, true, &t->drive, error))
        return false;
    if (withDevice && !simJsonUnsigned(args, place, "device", kSimXideDevices - 1, true, &t->device, error))
        return false;
    return true;
}

// Runs edit on the named logical drive; false with a message when the driver has none at that index.
bool editDrive(const Target& t, const std::string& place, std::string& error,
               const std::function<bool(SimXideLogicalDrive&)>& edit) {
    bool found = false, done = false;
    t.driver->change([&](SimXideDescription& d) {
        auto drive = d.logicalDrives.find(uint32_t(t.drive));
        if (drive == d.logicalDrives.end()) return;
        found = true;
        done = edit(drive->second);
    });
    if (!found) return simJsonFail(error, simJsonPlace(place, "drive"), "no logical drive " + std::to_string(t.drive));
    if (!done)
        return simJsonFail(
            error, simJsonPlace(place, "device"),
            "device " + std::to_string(t.device) + " is no member of logical drive " + std::to_string(t.drive));
    return true;
}

bool setMemberState(const Target& t, uint32_t state, std::string& error) {
    return editDrive(t, "change", error, [&](SimXideLogicalDrive& l) {
        auto member = std::find_if(l.members.begin(), l.members.end(),
                                   [&](const SimXideEntry& e) { return e.device == t.device; });
        if (member == l.members.end()) return false;
        member->state = state;
        l.state = kDriveDegraded;
        return true;
    });
}

// {"port": P, "drive": L, "device": D}
bool checkMember(const json& args, SimMachine& machine, const std::string& place, std::string& error) {
    Target t;
    return simJsonCheckObject(args, place, {"port", "drive", "device"}, error) &&
           readTarget(args, machine, place, true, true, &t, error);
}
bool applyMemberFails(const json& args, SimMachine& machine, std::string& error) {
    Target t;
    return readTarget(args, machine, "change", true, true, &t, error) && setMemberState(t, kSimXideMemberFailed, error);
}
bool applyRebuildStarts(const json& args, SimMachine& machine, std::string& error) {
    Target t;
    return readTarget(args, machine, "change", true, true, &t, error) &&
           setMemberState(t, kSimXideMemberRebuilding, error);
}

// {"port": P, "drive": L}
bool checkDrive(const json& args, SimMachine& machine, const std::string& place, std::string& error) {
    Target t;
    return simJsonCheckObject(args, place, {"port", "drive"}, error) &&
           readTarget(args, machine, place, true, false, &t, error);
}
bool applyRebuildEnds(const json& args, SimMachine& machine, std::string& error) {
    Target t;
    if (!readTarget(args, machine, "change", true, false, &t, error)) return false;
    return editDrive(t, "change", error, [](SimXideLogicalDrive& l) {
        for (SimXideEntry& e : l.members) e.state = kSimXideMemberOk;
        l.state = kDriveOk;
        return true;
    });
}
bool applyDriveDeleted(const json& args, SimMachine& machine, std::string& error) {
    Target t;
    if (!readTarget(args, machine, "change", true, false, &t, error)) return false;
    bool erased = false;
    t.driver->change([&](SimXideDescription& d) { erased = d.logicalDrives.erase(uint32_t(t.drive)) != 0; });
    if (!erased) return simJsonFail(error, "change.drive", "no logical drive " + std::to_string(t.drive));
    return true;
}

// {"port": P, "drive": L, "level": ..., "stripe": n, "size": n, "state": ..., "members": [...]}
bool readCreated(const json& args, SimMachine& machine, const std::string& place, Target* t, SimXideLogicalDrive* drive,
                 std::string& error) {
    if (!simJsonCheckObject(args, place,
                            {"port", "drive", "level", "stripe", "size", "state", "members", "reportedMemberCount"},
                            error) ||
        !readTarget(args, machine, place, true, false, t, error))
        return false;
    json fields = args;
    fields.erase("port");
    fields.erase("drive");
    return simLoadXideLogicalDrive(fields, place, t->driver->description(), drive, error);
}
bool checkCreated(const json& args, SimMachine& machine, const std::string& place, std::string& error) {
    Target t;
    SimXideLogicalDrive drive;
    return readCreated(args, machine, place, &t, &drive, error);
}
bool applyCreated(const json& args, SimMachine& machine, std::string& error) {
    Target t;
    SimXideLogicalDrive drive;
    if (!readCreated(args, machine, "change", &t, &drive, error)) return false;
    bool taken = false;
    t.driver->change([&](SimXideDescription& d) {
        taken = d.logicalDrives.count(uint32_t(t.drive)) != 0;
        if (!taken) d.logicalDrives[uint32_t(t.drive)] = drive;
    });
    if (taken)
        return simJsonFail(error, "change.drive", "logical drive " + std::to_string(t.drive) + " exists already");
    return true;
}

// {"port": P, "device": D}
bool checkSpare(const json& args, SimMachine& machine, const std::string& place, std::string& error) {
    Target t;
    return simJsonCheckObject(args, place, {"port", "device"}, error) &&
           readTarget(args, machine, place, false, true, &t, error);
}
bool applySpare(const json& args, SimMachine& machine, std::string& error, bool add) {
    Target t;
    if (!readTarget(args, machine, "change", false, true, &t, error)) return false;
    bool done = false;
    t.driver->change([&](SimXideDescription& d) {
        auto at =
            std::find_if(d.spares.begin(), d.spares.end(), [&](const SimXideEntry& e) { return e.device == t.device; });
        if (add && at == d.spares.end() && d.members[t.device] && d.spares.size() < 8) {
            SimXideEntry e;
            e.device = uint8_t(t.device);
            d.spares.push_back(e);
            done = true;
        } else if (!add && at != d.spares.end()) {
            d.spares.erase(at);
            done = true;
        }
    });
    if (!done)
        return simJsonFail(
            error, "change.device",
            add ? "device " + std::to_string(t.device) + " has no disk, is a spare already, or the list is full"
                : "device " + std::to_string(t.device) + " is no spare");
    return true;
}
bool applySpareAdded(const json& args, SimMachine& machine, std::string& error) {
    return applySpare(args, machine, error, true);
}
bool applySpareRemoved(const json& args, SimMachine& machine, std::string& error) {
    return applySpare(args, machine, error, false);
}

// {"port": P, "function": F, "error": N, "delayMs": N} or {"port": P, "function": F, "clear": true}
bool readFailure(const json& args, SimMachine& machine, const std::string& place, Target* t, uint32_t* function,
                 bool* clear, SimRequestFault* fault, std::string& error) {
    if (!simJsonCheckObject(args, place, {"port", "function", "error", "delayMs", "clear"}, error) ||
        !readTarget(args, machine, place, false, false, t, error))
        return false;
    uint64_t number = 0, code = 0, delay = 0;
    if (!simJsonUnsigned(args, place, "function", 0xFFFFFFFFu, true, &number, error) ||
        !simJsonUnsigned(args, place, "error", 0xFFFFFFFFu, false, &code, error) ||
        !simJsonUnsigned(args, place, "delayMs", 60000, false, &delay, error))
        return false;
    if (args.contains("clear") && !args["clear"].is_boolean())
        return simJsonFail(error, simJsonPlace(place, "clear"), "expected true or false");
    *clear = args.contains("clear") && args["clear"].get<bool>();
    if (*clear == (code != 0 || delay != 0))
        return simJsonFail(error, place, "needs a non-zero \"error\" or \"delayMs\", or \"clear\"");
    *function = uint32_t(number);
    fault->error = uint32_t(code);
    fault->delayMs = uint32_t(delay);
    return true;
}
bool checkXideFailure(const json& args, SimMachine& machine, const std::string& place, std::string& error) {
    Target t;
    uint32_t function = 0;
    bool clear = false;
    SimRequestFault fault;
    return readFailure(args, machine, place, &t, &function, &clear, &fault, error);
}
bool applyXideFailure(const json& args, SimMachine& machine, std::string& error) {
    Target t;
    uint32_t function = 0;
    bool clear = false;
    SimRequestFault fault;
    if (!readFailure(args, machine, "change", &t, &function, &clear, &fault, error)) return false;
    const int port = int(t.port);
    if (clear)
        simHealFault(machine, simXideFaultName(port, function));
    else
        simArmFault(machine, simXideFault(port, function, fault.error, fault.delayMs));
    return true;
}

}  // namespace

void simAddXideChanges(SimDeviceKinds& kinds) {
    kinds.changes["xideMemberFails"] = {checkMember, applyMemberFails,
                                        "an XIDE logical drive's member failing, the drive degraded: port, "
                                        "drive, device"};
    kinds.changes["xideRebuildStart"] = {checkMember, applyRebuildStarts,
                                         "an XIDE member being rebuilt (member state 14), the drive "
                                         "degraded: port, drive, device"};
    kinds.changes["xideRebuildEnd"] = {checkDrive, applyRebuildEnds,
                                       "an XIDE logical drive whole again, every member ok: port, drive"};
    kinds.changes["xideSpareAdded"] = {checkSpare, applySpareAdded,
                                       "a member device of an XIDE controller put on its spare list: port, "
                                       "device"};
    kinds.changes["xideSpareRemoved"] = {checkSpare, applySpareRemoved,
                                         "a device taken off an XIDE controller's spare list: port, device"};
    kinds.changes["xideDriveCreated"] = {checkCreated, applyCreated,
                                         "an XIDE logical drive created: port, drive, level, stripe, size, "
                                         "state, members"};
    kinds.changes["xideDriveDeleted"] = {checkDrive, applyDriveDeleted, "an XIDE logical drive deleted: port, drive"};
    kinds.changes["xideFailure"] = {checkXideFailure, applyXideFailure,
                                    "an XIDE function failing, delayed or answering again: port, "
                                    "function, error, delayMs, or clear"};
}
