// The changes a script can make to a running CSMI controller's phys and RAID sets: a disk pulled from a phy or
// plugged into one (onto an attached phy: the disk that answers there is replaced), a phy's change count moving,
// the counts of phys and sets the driver reports, a set's or a drive's state changing, a set created or deleted.
// The controller answers the next request from the changed description, as a driver would after the event.
#include <memory>

#include "ata/ata_disk_model.h"
#include "csmi/csmi_controller.h"
#include "csmi/csmi_kind.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"
#include "csmi/csmi_offsets.h"

using nlohmann::json;

namespace {

bool readController(const json& args, SimMachine& machine, const std::string& place,
                    std::shared_ptr<SimCsmiController>* controller, std::string& error) {
    uint64_t port = 0;
    if (!simJsonUnsigned(args, place, "port", 255, true, &port, error)) return false;
    *controller =
        std::dynamic_pointer_cast<SimCsmiController>(simFindDevice(machine, simCsmiPortPath(static_cast<int>(port))));
    if (*controller == nullptr)
        return simJsonFail(error, simJsonPlace(place, "port"),
                           "the machine has no CSMI controller on port " + std::to_string(port));
    return true;
}

// The phy must be one the controller lists: a change cannot give it phys its driver does not report.
bool readPhy(const json& args, const SimCsmiController& controller, const std::string& place, uint8_t* phy,
             std::string& error) {
    uint64_t number = 0;
    if (!simJsonUnsigned(args, place, "phy", 254, true, &number, error)) return false;
    size_t phys = controller.description().phys.size();
    if (number >= phys)
        return simJsonFail(error, simJsonPlace(place, "phy"),
                           "the controller lists " + std::to_string(phys) + " phys, numbered from 0");
    *phy = static_cast<uint8_t>(number);
    return true;
}

// ---- phys ----

struct PhyEdit {
    std::shared_ptr<SimCsmiController> controller;
    uint8_t phy = 0;
    std::shared_ptr<SimAtaDisk> disk;  // plug only
    uint64_t by = 1;                   // csmiPhyChangeCount only
};

// {"port": P, "phy": N}
bool readPull(const json& args, SimMachine& machine, const std::string& place, PhyEdit* edit, std::string& error) {
    return simJsonCheckObject(args, place, {"port", "phy"}, error) &&
           readController(args, machine, place, &edit->controller, error) &&
           readPhy(args, *edit->controller, place, &edit->phy, error);
}

// {"port": P, "phy": N, "disk": NAME or a disk described in place}
bool readPlug(const json& args, SimMachine& machine, const std::string& place, PhyEdit* edit, std::string& error) {
    if (!(simJsonCheckObject(args, place, {"port", "phy", "disk"}, error) &&
          readController(args, machine, place, &edit->controller, error) &&
          readPhy(args, *edit->controller, place, &edit->phy, error)))
        return false;
    if (!args.contains("disk"))
        return simJsonFail(error, simJsonPlace(place, "disk"), "needs a disk of ataDisks or one described in place");
    return simLoadAtaDiskReference(args["disk"], simJsonPlace(place, "disk"), machine, &edit->disk, error);
}

// {"port": P, "phy": N, "by": K}
bool readBump(const json& args, SimMachine& machine, const std::string& place, PhyEdit* edit, std::string& error) {
    return simJsonCheckObject(args, place, {"port", "phy", "by"}, error) &&
           readController(args, machine, place, &edit->controller, error) &&
           readPhy(args, *edit->controller, place, &edit->phy, error) &&
           simJsonUnsigned(args, place, "by", 255, false, &edit->by, error);
}

bool checkPull(const json& a, SimMachine& m, const std::string& place, std::string& e) {
    PhyEdit edit;
    return readPull(a, m, place, &edit, e);
}
bool checkPlug(const json& a, SimMachine& m, const std::string& place, std::string& e) {
    PhyEdit edit;
    return readPlug(a, m, place, &edit, e);
}
bool checkBump(const json& a, SimMachine& m, const std::string& place, std::string& e) {
    PhyEdit edit;
    return readBump(a, m, place, &edit, e);
}

// Pulling or plugging is a link event: the phy's change count moves with it, wrapping as the byte does.
bool applyPull(const json& a, SimMachine& m, std::string& e) {
    PhyEdit edit;
    if (!readPull(a, m, "change", &edit, e)) return false;
    edit.controller->change([&](SimCsmiDescription& d) {
        SimCsmiPhy& phy = d.phys[edit.phy];
        phy.deviceType = kSimCsmiDeviceNone;
        phy.targetProtocols = 0;
        phy.ata = nullptr;
        ++phy.changeCount;
    });
    return true;
}

bool applyPlug(const json& a, SimMachine& m, std::string& e) {
    PhyEdit edit;
    if (!readPlug(a, m, "change", &edit, e)) return false;
    edit.controller->change([&](SimCsmiDescription& d) {
        SimCsmiPhy& phy = d.phys[edit.phy];
        phy.deviceType = kSimCsmiDeviceEnd;
        phy.targetProtocols = kSimCsmiProtocolSata;
        phy.ata = simAtaDiskStpResponder(edit.disk);
        ++phy.changeCount;
    });
    return true;
}

bool applyBump(const json& a, SimMachine& m, std::string& e) {
    PhyEdit edit;
    if (!readBump(a, m, "change", &edit, e)) return false;
    edit.controller->change([&](SimCsmiDescription& d) {
        d.phys[edit.phy].changeCount = static_cast<uint8_t>(d.phys[edit.phy].changeCount + edit.by);
    });
    return true;
}

// ---- counts the driver reports ----

struct CountEdit {
    std::shared_ptr<SimCsmiController> controller;
    uint64_t count = 0;
};

// {"port": P, "count": N}: bNumberOfPhys from now on, whatever the phys listed (up to 255).
bool readPhyCount(const json& a, SimMachine& m, const std::string& place, CountEdit* edit, std::string& e) {
    return simJsonCheckObject(a, place, {"port", "count"}, e) && readController(a, m, place, &edit->controller, e) &&
           simJsonUnsigned(a, place, "count", 255, true, &edit->count, e);
}

// {"port": P, "count": N}: uNumRaidSets from now on, whatever the sets that answer.
bool readSetCount(const json& a, SimMachine& m, const std::string& place, CountEdit* edit, std::string& e) {
    return simJsonCheckObject(a, place, {"port", "count"}, e) && readController(a, m, place, &edit->controller, e) &&
           simJsonUnsigned(a, place, "count", 0xFFFFFFFFu, true, &edit->count, e);
}

template <bool (*Read)(const json&, SimMachine&, const std::string&, CountEdit*, std::string&)>
bool checkCount(const json& a, SimMachine& m, const std::string& place, std::string& e) {
    CountEdit edit;
    return Read(a, m, place, &edit, e);
}

bool applyPhyCount(const json& a, SimMachine& m, std::string& e) {
    CountEdit edit;
    if (!readPhyCount(a, m, "change", &edit, e)) return false;
    edit.controller->change([&](SimCsmiDescription& d) { d.reportedPhyCount = static_cast<uint8_t>(edit.count); });
    return true;
}

bool applySetCount(const json& a, SimMachine& m, std::string& e) {
    CountEdit edit;
    if (!readSetCount(a, m, "change", &edit, e)) return false;
    edit.controller->change(
        [&](SimCsmiDescription& d) { d.raid.reportedSetCount = static_cast<uint32_t>(edit.count); });
    return true;
}

// ---- RAID sets ----

constexpr SimJsonName kSetStates[] = {
    {"ok", kSimCsmiRaidSetOk},         {"degraded", kSimCsmiRaidSetDegraded}, {"rebuilding", kSimCsmiRaidSetRebuilding},
    {"failed", kSimCsmiRaidSetFailed}, {"offline", kSimCsmiRaidSetOffline},   {"transforming", kSimCsmiRaidSetTransforming}};
constexpr SimJsonName kDriveStates[] = {
    {"ok", kSimCsmiDriveStatusOk},           {"rebuilding", kSimCsmiDriveStatusRebuilding},
    {"failed", kSimCsmiDriveStatusFailed},   {"degraded", kSimCsmiDriveStatusDegraded},
    {"offline", kSimCsmiDriveStatusOffline}, {"queued", kSimCsmiDriveStatusQueued}};
constexpr SimJsonName kUsages[] = {{"notUsed", kSimCsmiUsageNotUsed},
                                   {"member", kSimCsmiUsageMember},
                                   {"spare", kSimCsmiUsageSpare},
                                   {"activeSpare", kSimCsmiUsageActiveSpare}};

template <size_t N>
bool readCode(const json& args, const std::string& place, const char* field, const SimJsonName (&names)[N],
              bool required, std::optional<uint8_t>* out, std::string& error) {
    uint64_t number = 0;
    if (!simJsonName(args, place, field, names, 255, required, &number, error)) return false;
    if (args.contains(field)) *out = static_cast<uint8_t>(number);
    return true;
}

struct SetEdit {
    std::shared_ptr<SimCsmiController> controller;
    uint32_t index = 0;
    std::optional<uint8_t> status, usage;
    std::string serialNumber;  // csmiRaidDrive
    SimCsmiRaidSet created;    // csmiRaidSetCreate
};

bool readSetIndex(const json& args, const std::string& place, SetEdit* edit, std::string& error) {
    uint64_t index = 0;
    if (!simJsonUnsigned(args, place, "set", 0xFFFFFFFFu, true, &index, error)) return false;
    edit->index = static_cast<uint32_t>(index);
    return true;
}

// {"port": P, "set": INDEX, "status": ok|degraded|rebuilding|failed|offline|transforming|N}
bool readSetStatus(const json& a, SimMachine& m, const std::string& place, SetEdit* edit, std::string& e) {
    return simJsonCheckObject(a, place, {"port", "set", "status"}, e) &&
           readController(a, m, place, &edit->controller, e) && readSetIndex(a, place, edit, e) &&
           readCode(a, place, "status", kSetStates, true, &edit->status, e);
}

// {"port": P, "set": INDEX, "serialNumber": S, "status": ..., "usage": ...}: the set's drive of that serial number.
bool readDrive(const json& a, SimMachine& m, const std::string& place, SetEdit* edit, std::string& e) {
    if (!(simJsonCheckObject(a, place, {"port", "set", "serialNumber", "status", "usage"}, e) &&
          readController(a, m, place, &edit->controller, e) && readSetIndex(a, place, edit, e) &&
          simJsonString(a, place, "serialNumber", true, &edit->serialNumber, e) &&
          readCode(a, place, "status", kDriveStates, false, &edit->status, e) &&
          readCode(a, place, "usage", kUsages, false, &edit->usage, e)))
        return false;
    if (!edit->status && !edit->usage) return simJsonFail(e, place, "changes nothing: give a status, a usage or both");
    return true;
}

// {"port": P, "set": {a set as in the machine file, with its "index"}}
bool readCreate(const json& a, SimMachine& m, const std::string& place, SetEdit* edit, std::string& e) {
    if (!(simJsonCheckObject(a, place, {"port", "set"}, e) && readController(a, m, place, &edit->controller, e)))
        return false;
    std::string at = simJsonPlace(place, "set");
    if (!a.contains("set") || !a["set"].is_object() || !a["set"].contains("index"))
        return simJsonFail(e, at, "needs a set with its \"index\"");
    if (!simLoadCsmiRaidSet(a["set"], at, 0, &edit->created, e)) return false;
    edit->index = edit->created.index;
    return true;
}

// {"port": P, "set": INDEX}
bool readDelete(const json& a, SimMachine& m, const std::string& place, SetEdit* edit, std::string& e) {
    return simJsonCheckObject(a, place, {"port", "set"}, e) && readController(a, m, place, &edit->controller, e) &&
           readSetIndex(a, place, edit, e);
}

template <bool (*Read)(const json&, SimMachine&, const std::string&, SetEdit*, std::string&)>
bool checkSet(const json& a, SimMachine& m, const std::string& place, std::string& e) {
    SetEdit edit;
    return Read(a, m, place, &edit, e);
}

// Whether a set exists is decided when the step runs: an earlier step may have created or deleted it.
bool applySetStatus(const json& a, SimMachine& m, std::string& e) {
    SetEdit edit;
    if (!readSetStatus(a, m, "change", &edit, e)) return false;
    bool found = false;
    edit.controller->change([&](SimCsmiDescription& d) {
        if (SimCsmiRaidSet* set = simFindCsmiRaidSet(d.raid, edit.index)) {
            set->status = *edit.status;
            found = true;
        }
    });
    return found || simJsonFail(e, "change.set", "no RAID set at index " + std::to_string(edit.index));
}

bool applyDrive(const json& a, SimMachine& m, std::string& e) {
    SetEdit edit;
    if (!readDrive(a, m, "change", &edit, e)) return false;
    bool setFound = false, driveFound = false;
    edit.controller->change([&](SimCsmiDescription& d) {
        SimCsmiRaidSet* set = simFindCsmiRaidSet(d.raid, edit.index);
        if (set == nullptr) return;
        setFound = true;
        for (SimCsmiRaidDrive& drive : set->drives) {
            if (drive.serialNumber != edit.serialNumber) continue;
            if (edit.status) drive.status = *edit.status;
            if (edit.usage) drive.usage = *edit.usage;
            driveFound = true;
        }
    });
    if (!setFound) return simJsonFail(e, "change.set", "no RAID set at index " + std::to_string(edit.index));
    return driveFound || simJsonFail(e, "change.serialNumber", "the set has no drive \"" + edit.serialNumber + "\"");
}

bool applyCreate(const json& a, SimMachine& m, std::string& e) {
    SetEdit edit;
    if (!readCreate(a, m, "change", &edit, e)) return false;
    bool exists = false;
    edit.controller->change([&](SimCsmiDescription& d) {
        if (simFindCsmiRaidSet(d.raid, edit.index) != nullptr) {
            exists = true;
            return;
        }
        auto at = d.raid.sets.begin();
        while (at != d.raid.sets.end() && at->index < edit.index) ++at;
        d.raid.sets.insert(at, edit.created);
    });
    return !exists ||
           simJsonFail(e, "change.set.index", "a RAID set already answers at index " + std::to_string(edit.index));
}

bool applyDelete(const json& a, SimMachine& m, std::string& e) {
    SetEdit edit;
    if (!readDelete(a, m, "change", &edit, e)) return false;
    bool found = false;
    edit.controller->change([&](SimCsmiDescription& d) {
        for (auto it = d.raid.sets.begin(); it != d.raid.sets.end(); ++it) {
            if (it->index != edit.index) continue;
            d.raid.sets.erase(it);
            found = true;
            return;
        }
    });
    return found || simJsonFail(e, "change.set", "no RAID set at index " + std::to_string(edit.index));
}

}  // namespace

void simAddCsmiHotPlugChanges(SimDeviceKinds& kinds) {
    kinds.changes["csmiPull"] = {checkPull, applyPull,
                                 "a disk pulled from a CSMI phy: port, phy; the phy reports no device and "
                                 "its change count moves"};
    kinds.changes["csmiPlug"] = {checkPlug, applyPlug,
                                 "a disk plugged into a CSMI phy: port, phy, disk (a name of ataDisks or a "
                                 "disk described in place); the phy's change count moves"};
    kinds.changes["csmiPhyChangeCount"] = {checkBump, applyBump,
                                           "a CSMI phy's change count moving without a device change: "
                                           "port, phy, by (default 1)"};
    kinds.changes["csmiPhyCount"] = {checkCount<readPhyCount>, applyPhyCount,
                                     "the number of phys a CSMI controller reports (bNumberOfPhys): port, count (0 to "
                                     "255); the phys described stay as they are"};
    kinds.changes["csmiRaidSetCount"] = {checkCount<readSetCount>, applySetCount,
                                         "the number of RAID sets a CSMI controller reports (uNumRaidSets): port, "
                                         "count; the sets that answer stay"};
    kinds.changes["csmiRaidSetStatus"] = {checkSet<readSetStatus>, applySetStatus,
                                          "a CSMI RAID set's status: port, set (index), status (ok, "
                                          "degraded, rebuilding, failed, offline, transforming or a "
                                          "number)"};
    kinds.changes["csmiRaidDrive"] = {checkSet<readDrive>, applyDrive,
                                      "a drive of a CSMI RAID set: port, set (index), serialNumber, status "
                                      "(ok, rebuilding, failed, degraded, offline, queued or a number), "
                                      "usage (notUsed, member, spare, activeSpare or a number)"};
    kinds.changes["csmiRaidSetCreate"] = {checkSet<readCreate>, applyCreate,
                                          "a CSMI RAID set created: port, set (as in the machine file, "
                                          "with its index)"};
    kinds.changes["csmiRaidSetDelete"] = {checkSet<readDelete>, applyDelete,
                                          "a CSMI RAID set deleted: port, set (index)"};
}
