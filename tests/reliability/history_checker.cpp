#include "history_checker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "csmi/csmi_controller.h"
#include "dataset/records.h"
#include "dataset/registry_tree.h"
#include "dataset/worker_status.h"
#include "device/device_codes.h"
#include "discovery/build_disk.h"
#include "entry/sub_service.h"
#include "machine/fault_record.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "vlwin32.h"
#include "vlwin32_test.h"

using nlohmann::json;

namespace {
// The refreshes the worker has made since it started, from its status record.
DWORD historyRefreshCount() {
    HKEY key = nullptr;
    std::string path = std::string("SYSTEM\\") + kWorkerStatusKeyPath;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    WorkerStatusPublished status{};
    DWORD size = sizeof status;
    LONG read = RegQueryValueExA(key, kWorkerStatusValue, nullptr, nullptr, reinterpret_cast<BYTE*>(&status), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS && size == sizeof status ? status.refreshCount : 0;
}
}  // namespace

namespace {

constexpr char kHistoryHostKey[] = "SOFTWARE\\VelmarStorage\\history-check";
constexpr char kHistoryIdeKey[] = "SYSTEM\\VelmarStorage\\Ide";
constexpr int kHistoryCsmiPorts[] = {8, 9};
constexpr int kHistoryXidePort = 6;

HKEY gHistoryHost = nullptr;

json historyExample(const char* name) {
    static std::map<std::string, json> loaded;
    auto found = loaded.find(name);
    if (found != loaded.end()) return found->second;
    std::ifstream in(std::string(VLMIDE_SOURCE_DIR) + "/examples/" + name);
    json document = json::parse(in);
    loaded[name] = document;
    return document;
}

// ---- machines ----

struct HistoryRandom {
    std::mt19937_64 engine;
    explicit HistoryRandom(uint64_t seed) : engine(seed) {}
    unsigned below(unsigned n) { return n == 0 ? 0 : unsigned(engine() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
};

json historyDisk(const std::string& serial, bool ssd) {
    json disk = {{"model", "HC 500GB"},   {"serial", serial},      {"firmware", "F1"},
                 {"sectors28", 268435455},   {"sectors48", 976773168}, {"transport", "serial"},
                 {"sataSpeeds", {"1.5", "3.0"}}};
    disk["rotationRate"] = ssd ? json("ssd") : json(7200);
    return disk;
}

// Copies the parts of an example machine on the given ports: port entries, adapters, physical drives and the
// disks and wear logs they name; `renumber` moves a port.
void historyTakeBlock(const json& example, std::set<int> ports, json& machine, std::vector<json>& drives,
                      std::map<int, int> renumber = {}) {
    auto moved = [&](int port) { return renumber.count(port) ? renumber[port] : port; };
    for (const char* list : {"scsiPorts", "scsiAdapters"}) {
        if (!example.contains(list)) continue;
        for (json entry : example[list]) {
            if (!ports.count(entry["port"].get<int>())) continue;
            entry["port"] = moved(entry["port"].get<int>());
            machine[list].push_back(entry);
        }
    }
    for (json drive : example["physicalDrives"]) {
        if (!ports.count(drive["port"].get<int>())) continue;
        drive["port"] = moved(drive["port"].get<int>());
        if (drive.contains("disk")) {
            std::string name = drive["disk"];
            machine["ataDisks"][name] = example["ataDisks"][name];
            if (example.contains("wearLogs") && example["wearLogs"].contains(name))
                machine["wearLogs"][name] = example["wearLogs"][name];
        }
        drives.push_back(drive);
    }
}

// What the history generator knows of the machine it made.
struct HistoryMachine {
    struct Csmi {
        int port = 0;
        std::vector<std::string> phys;  // disk name or "" per phy
        std::map<unsigned, json> sets;  // by index
        bool countGiven = false;        // the driver's count set by a change, which later ones keep right
    };
    std::vector<Csmi> csmi;
    std::vector<std::string> freeDisks;
    std::map<std::string, std::string> serials;  // disk name to serial
    std::vector<std::string> smartDisks;          // disks a SMART verdict can be given to
    bool ide = false, ata100 = false, adapter = false, xide = false;
    std::vector<int> drivePaths;  // physical drive numbers
};

json historyRaidSet(HistoryRandom& r, unsigned index, const std::vector<std::string>& serials) {
    json drives = json::array();
    for (const std::string& serial : serials) drives.push_back({{"serialNumber", serial}, {"usage", 1}});
    return {{"index", index},           {"capacityMb", 1000 + r.below(4) * 1000}, {"stripeSizeKb", 64},
            {"raidType", 1 + r.below(2)}, {"status", 0},                          {"drives", drives}};
}

json historyMachine(HistoryRandom& r, HistoryMachine& known) {
    json machine = json::parse(R"({"windows": {"major": 6, "minor": 1, "build": 7601}, "hostTimeoutMs": 3600000,
                                  "scsiPorts": [], "scsiAdapters": [], "ataDisks": {}, "pciSlots": []})");
    std::vector<json> drives;
    const json example = historyExample("example-machine.json");
    known.ide = r.chance(40);
    known.ata100 = r.chance(30);
    known.adapter = r.chance(40);
    known.xide = r.chance(25);
    if (known.ide) historyTakeBlock(example, {0, 1}, machine, drives);
    if (known.ata100) historyTakeBlock(example, {2, 3}, machine, drives);
    if (known.adapter) historyTakeBlock(example, {4}, machine, drives);
    if (known.xide) {
        const json raid = historyExample("ide-raid-machine.json");
        historyTakeBlock(raid, {1}, machine, drives, {{1, kHistoryXidePort}});
        json xide = raid["xideControllers"][0];
        xide["port"] = kHistoryXidePort;
        machine["xideControllers"] = json::array({xide});
        for (const char* name : {"left", "right", "standby"}) machine["ataDisks"][name] = raid["ataDisks"][name];
        machine["physicalMemory"] = raid["physicalMemory"];
        for (const json& slot : raid["pciSlots"]) machine["pciSlots"].push_back(slot);
    }
    for (const auto& [name, disk] : machine["ataDisks"].items()) known.smartDisks.push_back(name);
    unsigned controllers = r.below(3);
    if (controllers == 0 && !known.ide && !known.ata100 && !known.adapter && !known.xide) controllers = 1;
    unsigned serial = 0;
    auto newDisk = [&](const std::string& name) {
        char text[16];
        std::snprintf(text, sizeof text, "HS%04u", serial++);
        machine["ataDisks"][name] = historyDisk(text, false);
        known.serials[name] = text;
        known.smartDisks.push_back(name);
    };
    for (unsigned c = 0; c < controllers; ++c) {
        HistoryMachine::Csmi csmi;
        csmi.port = kHistoryCsmiPorts[c];
        unsigned phys = 1 + r.below(5);
        unsigned attachedSoFar = 0;
        json phyList = json::array();
        for (unsigned p = 0; p < phys; ++p) {
            std::string name;
            // A controller keeps a disk: one without any at start-up is not in the inventory, by design.
            if (r.chance(70) || (p + 1 == phys && attachedSoFar == 0)) {
                ++attachedSoFar;
                name = "c" + std::to_string(c) + "p" + std::to_string(p);
                newDisk(name);
                phyList.push_back({{"portId", p}, {"deviceType", "endDevice"}, {"targetProtocols", {"sata"}},
                                   {"disk", name}});
            } else {
                phyList.push_back({{"portId", p}, {"deviceType", "none"}});
            }
            csmi.phys.push_back(name);
        }
        std::vector<std::string> attached;
        for (const std::string& name : csmi.phys)
            if (!name.empty()) attached.push_back(known.serials[name]);
        json sets = json::array();
        for (unsigned index = 0; index < 4 && !attached.empty(); ++index) {
            if (!r.chance(35)) continue;
            std::vector<std::string> members = {attached[r.below(unsigned(attached.size()))]};
            if (attached.size() > 1 && r.chance(50)) {
                std::string other = attached[r.below(unsigned(attached.size()))];
                if (other != members[0]) members.push_back(other);
            }
            csmi.sets[index] = historyRaidSet(r, index, members);
            sets.push_back(csmi.sets[index]);
        }
        json controller = {{"port", csmi.port},
                           {"driverName", "iaStor"},
                           {"adapterBusType", "raid"},
                           {"config",
                            {{"boardId", "0x32271E27"},
                             {"serialNumber", "HQ" + std::to_string(c)},
                             {"revision", {5, 2, 7, 1}},
                             {"pci", {{"bus", 0}, {"device", 31}, {"function", 2 + c}}}}},
                           {"phys", phyList},
                           {"raid", {{"maxDrivesPerSet", 8}, {"maxRaidSets", 4}, {"sets", sets}}}};
        machine["csmiControllers"].push_back(controller);
        machine["pciSlots"].push_back({{"bus", 0}, {"device", 31}, {"function", 2 + c}, {"slot", 6 + c}});
        drives.push_back({{"port", csmi.port}, {"target", 0}});
        known.csmi.push_back(csmi);
    }
    for (unsigned spare = 0; controllers != 0 && spare < 3; ++spare) {
        std::string name = "spare" + std::to_string(spare);
        newDisk(name);
        known.freeDisks.push_back(name);
    }
    std::stable_sort(drives.begin(), drives.end(),
                     [](const json& a, const json& b) { return a["port"].get<int>() < b["port"].get<int>(); });
    machine["physicalDrives"] = json::array();
    for (size_t i = 0; i < drives.size(); ++i) {
        drives[i]["number"] = i;
        machine["physicalDrives"].push_back(drives[i]);
    }
    if (machine["pciSlots"].empty()) machine.erase("pciSlots");
    if (machine["scsiAdapters"].empty()) machine.erase("scsiAdapters");
    return machine;
}

// ---- histories ----

json historyChange(const char* name, json args) {
    args["step"] = "change";
    args["change"] = name;
    return args;
}

void historyCsmiStep(HistoryRandom& r, HistoryMachine& m, std::vector<json>& steps) {
    HistoryMachine::Csmi& c = m.csmi[r.below(unsigned(m.csmi.size()))];
    unsigned phy = r.below(unsigned(c.phys.size()));
    std::string& on = c.phys[phy];
    switch (r.below(11)) {
        case 0:  // a pull, never of the controller's last disk
            if (on.empty() || std::count_if(c.phys.begin(), c.phys.end(), [](const std::string& n) { return !n.empty(); }) < 2)
                return;
            steps.push_back(historyChange("csmiPull", {{"port", c.port}, {"phy", phy}}));
            m.freeDisks.push_back(on);
            on.clear();
            return;
        case 1:    // a plug onto an empty phy
        case 2: {  // a swap: another disk onto an attached phy
            if (m.freeDisks.empty()) return;
            size_t which = r.below(unsigned(m.freeDisks.size()));
            std::string disk = m.freeDisks[which];
            m.freeDisks.erase(m.freeDisks.begin() + long(which));
            steps.push_back(historyChange("csmiPlug", {{"port", c.port}, {"phy", phy}, {"disk", disk}}));
            if (!on.empty()) m.freeDisks.push_back(on);
            on = disk;
            return;
        }
        case 3:  // a reseat: pulled and plugged back between two checks
            if (on.empty()) return;
            steps.push_back(historyChange("csmiPull", {{"port", c.port}, {"phy", phy}}));
            steps.push_back(historyChange("csmiPlug", {{"port", c.port}, {"phy", phy}, {"disk", on}}));
            return;
        case 4: steps.push_back(historyChange("csmiPhyChangeCount", {{"port", c.port}, {"phy", phy}})); return;
        case 5:
            // Fewer phys reported for a poll, then all again.
            steps.push_back(historyChange("csmiPhyCount", {{"port", c.port}, {"count", r.below(unsigned(c.phys.size()) + 1)}}));
            steps.push_back({{"step", "pollNow"}});
            steps.push_back(historyChange("csmiPhyCount", {{"port", c.port}, {"count", c.phys.size()}}));
            return;
        case 6:
            // The driver's count off for a poll, then right again: a set the count does not reach but that still
            // answers stays published by a running sub-service, where a fresh start never asks for it.
            steps.push_back(historyChange("csmiRaidSetCount", {{"port", c.port}, {"count", r.below(5)}}));
            steps.push_back({{"step", "pollNow"}});
            steps.push_back(historyChange("csmiRaidSetCount", {{"port", c.port}, {"count", c.sets.size()}}));
            c.countGiven = true;
            return;
        case 7:
        case 8: {  // a set's state, or a drive's
            if (c.sets.empty()) return;
            auto set = c.sets.begin();
            std::advance(set, long(r.below(unsigned(c.sets.size()))));
            const char* states[] = {"ok", "degraded", "rebuilding", "failed"};
            const char* state = states[r.below(4)];
            steps.push_back(historyChange("csmiRaidSetStatus", {{"port", c.port}, {"set", set->first}, {"status", state}}));
            const json& drive = set->second["drives"][r.below(unsigned(set->second["drives"].size()))];
            const char* driveStates[] = {"ok", "failed", "rebuilding", "degraded"};
            steps.push_back(historyChange("csmiRaidDrive", {{"port", c.port},
                                                            {"set", set->first},
                                                            {"serialNumber", drive["serialNumber"]},
                                                            {"status", driveStates[r.below(4)]},
                                                            {"usage", "member"}}));
            return;
        }
        case 9: {  // a set deleted
            if (c.sets.empty()) return;
            auto set = c.sets.begin();
            std::advance(set, long(r.below(unsigned(c.sets.size()))));
            steps.push_back(historyChange("csmiRaidSetDelete", {{"port", c.port}, {"set", set->first}}));
            c.sets.erase(set);
            if (c.countGiven)
                steps.push_back(historyChange("csmiRaidSetCount", {{"port", c.port}, {"count", c.sets.size()}}));
            return;
        }
        default: {  // a set created at a free index, over a disk the controller has or had
            unsigned index = r.below(4);
            if (c.sets.count(index)) return;
            std::vector<std::string> serials;
            for (const std::string& name : c.phys)
                if (!name.empty()) serials.push_back(m.serials[name]);
            if (serials.empty()) return;
            c.sets[index] = historyRaidSet(r, index, {serials[r.below(unsigned(serials.size()))]});
            steps.push_back(historyChange("csmiRaidSetCreate", {{"port", c.port}, {"set", c.sets[index]}}));
            if (c.countGiven)
                steps.push_back(historyChange("csmiRaidSetCount", {{"port", c.port}, {"count", c.sets.size()}}));
            return;
        }
    }
}

// A fault of the record at a request the sub-service sends.
void historyRecordFault(HistoryRandom& r, HistoryMachine& m, std::vector<json>& steps, unsigned* armed,
                        std::vector<std::string>& names) {
    const std::string name = "f" + std::to_string(*armed);
    json fault = {{"name", name}};
    const char* times[] = {"once", "once", "2", "always"};
    std::string t = times[r.below(4)];
    fault["times"] = t == "2" ? json(2) : json(t);
    if (r.chance(30)) fault["after"] = r.below(3);
    if (!m.smartDisks.empty() && r.chance(20)) {
        // A fault of the disk itself, met on whichever drive, phy or member reaches it.
        fault["disk"] = m.smartDisks[r.below(unsigned(m.smartDisks.size()))];
        const char* commands[] = {"IDENTIFY", "SMART", "READ LOG EXT"};
        fault["command"] = commands[r.below(3)];
        const char* answers[] = {"aborted", "emptyTransfer"};
        unsigned answer = r.below(4);
        if (answer < 2) {
            fault["ataAnswer"] = answers[answer];
        } else {
            fault["windowsError"] = 1117;
            if (answer == 3) fault["driverReturnCode"] = 1;
        }
    } else if (!m.csmi.empty() && r.chance(75)) {
        const HistoryMachine::Csmi& c = m.csmi[r.below(unsigned(m.csmi.size()))];
        fault["device"] = "\\\\.\\Scsi" + std::to_string(c.port) + ":";
        fault["request"] = "IOCTL_SCSI_MINIPORT";
        const unsigned functions[] = {25, 25, 25, 20, 3, 10, 11};
        unsigned function = functions[r.below(7)];
        fault["function"] = function;
        if (function == 25) {
            fault["phy"] = r.below(unsigned(c.phys.size()));
            if (r.chance(70)) fault["command"] = "IDENTIFY";
        }
        if (r.chance(50))
            fault["driverReturnCode"] = 1;
        else
            fault["windowsError"] = 1117;
    } else if (!m.drivePaths.empty()) {
        fault["device"] = "\\\\.\\PhysicalDrive" + std::to_string(m.drivePaths[r.below(unsigned(m.drivePaths.size()))]);
        const char* requests[] = {"SMART_SEND_DRIVE_COMMAND", "SMART_RCV_DRIVE_DATA", "IOCTL_SCSI_PASS_THROUGH_DIRECT",
                                  "IOCTL_ATA_PASS_THROUGH"};
        fault["request"] = requests[r.below(4)];
        fault["windowsError"] = 1117;
        // Or one XIDE function of the controller, on whichever of its devices it is asked.
        if (fault["request"] == "IOCTL_SCSI_PASS_THROUGH_DIRECT" && m.xide && r.chance(50)) {
            fault.erase("device");
            fault["port"] = kHistoryXidePort;
            const unsigned functions[] = {21, 21, 18, 1};
            const unsigned function = functions[r.below(4)];
            fault["function"] = function;
            if (function == 21 && r.chance(60)) fault["member"] = r.below(2);
        }
    } else {
        return;
    }
    steps.push_back(historyChange("fault", fault));
    ++*armed;
    names.push_back(name);
}

}  // namespace

HistoryCase generateHistory(uint64_t seed) {
    HistoryRandom r(seed);
    HistoryMachine m;
    HistoryCase history;
    history.machine = historyMachine(r, m);
    for (const json& drive : history.machine["physicalDrives"]) m.drivePaths.push_back(drive["number"].get<int>());
    std::vector<json>& steps = history.steps;
    steps.push_back({{"step", "start"}});
    steps.push_back({{"step", "startPolling"}});
    bool polling = true, running = true;
    unsigned armed = 0, length = 4 + r.below(22);
    std::vector<std::string> names;  // faults armed and not healed
    std::set<unsigned> xideDeleted;
    const char* verdicts[] = {"good", "exceeded", "failing"};
    while (steps.size() < length) {
        unsigned pick = r.below(100);
        if (pick < 30) {
            steps.push_back({{"step", "pollNow"}});
        } else if (pick < 34) {
            steps.push_back({{"step", "collect"}});
        } else if (pick < 37) {
            steps.push_back({{"step", polling ? "stopPolling" : "startPolling"}});
            polling = !polling;
        } else if (pick < 39) {
            // A stop and a start: faults heal first, since what a start-up decides (a device left out) stays by
            // design until the next start.
            steps.push_back(historyChange("fault", {{"heal", "all"}}));
            names.clear();
            steps.push_back({{"step", "stop"}});
            steps.push_back({{"step", "start"}});
            steps.push_back({{"step", "startPolling"}});
            polling = running = true;
        } else if (pick < 46) {
            if (m.smartDisks.empty()) continue;
            steps.push_back(historyChange("smartVerdict", {{"disk", m.smartDisks[r.below(unsigned(m.smartDisks.size()))]},
                                                           {"verdict", verdicts[r.below(3)]}}));
        } else if (pick < 48) {
            if (!m.ide) continue;
            steps.push_back(historyChange(
                "wearLog", {{"disk", "secondarySsd"},
                            {"page", {{"powerOnHours", 9000 + r.below(100)}, {"enduranceUsed", 4000 + r.below(6000)}}}}));
        } else if (pick < 70) {
            if (m.csmi.empty()) continue;
            historyCsmiStep(r, m, steps);
        } else if (pick < 75) {
            if (!m.xide) continue;
            const char* changes[] = {"xideMemberFails", "xideRebuildStart", "xideRebuildEnd", "xideDriveDeleted"};
            const char* change = changes[r.below(4)];
            unsigned drive = r.below(2);
            if (xideDeleted.count(drive)) continue;
            if (std::string(change) == "xideDriveDeleted") xideDeleted.insert(drive);
            json args = {{"port", kHistoryXidePort}, {"drive", drive}};
            if (std::string(change) == "xideMemberFails" || std::string(change) == "xideRebuildStart")
                args["device"] = r.below(2);
            steps.push_back(historyChange(change, args));
        } else if (pick < 85) {
            historyRecordFault(r, m, steps, &armed, names);
        } else if (pick < 88) {
            if (names.empty()) continue;
            size_t which = r.below(unsigned(names.size()));
            steps.push_back(historyChange("fault", {{"heal", names[which]}}));
            names.erase(names.begin() + long(which));
        } else {
            // A fault of the Win32 layer during the next poll.
            const char* kinds[] = {"heap", "heap", "registry", "object"};
            std::string kind = kinds[r.below(4)];
            unsigned nth = kind == "object" ? 1 + r.below(2) : 1 + r.below(kind == "heap" ? 12 : 40);
            steps.push_back(historyChange("layerFault", {{"kind", kind}, {"nth", nth}}));
            steps.push_back({{"step", "pollNow"}});
        }
    }
    (void)running;
    // As a file reads back: the loaders take non-negative numbers as JSON's unsigned integers.
    history.machine = json::parse(history.machine.dump());
    for (json& step : steps) step = json::parse(step.dump());
    return history;
}

namespace {

// ---- running ----

struct HistoryCounts {
    std::map<std::string, unsigned> requests;  // "path code" and "path csmi function"
};

HistoryCounts historyCounts(SimMachine& machine) {
    HistoryCounts c;
    {
        std::lock_guard<std::mutex> guard(machine.countsLock);
        for (const auto& [path, codes] : machine.deviceRequests)
            for (const auto& [code, count] : codes)
                // Wear pages are read on a countdown whose phase depends on the history.
                if (code != kIoctlAtaPassThrough) c.requests[path + " " + std::to_string(code)] = count;
    }
    std::vector<std::pair<std::string, std::shared_ptr<SimDevice>>> devices;
    {
        std::lock_guard<std::mutex> guard(machine.stateLock);
        for (const auto& entry : machine.devices) devices.push_back(entry);
    }
    for (const auto& [path, device] : devices) {
        auto csmi = std::dynamic_pointer_cast<SimCsmiController>(device);
        if (!csmi) continue;
        for (const auto& [function, count] : csmi->counters().requests)
            c.requests[path + " csmi " + std::to_string(function)] = count;
    }
    return c;
}

std::map<std::string, unsigned> historyCountsSince(const HistoryCounts& before, const HistoryCounts& after) {
    std::map<std::string, unsigned> d;
    for (const auto& [name, count] : after.requests) {
        auto b = before.requests.find(name);
        unsigned was = b == before.requests.end() ? 0 : b->second;
        if (count != was) d[name] = count - was;
    }
    return d;
}

// The published set, each list as the multiset of its records with the history's own numbering taken out.
struct HistoryPublished {
    std::map<std::string, std::multiset<std::string>> lists;  // key name to normalized records
    std::map<std::string, std::string> header;                // MibStats, SoftwareRevisions
    std::vector<std::string> problems;                        // numbering rules broken
    std::set<int> loose;  // controllers whose condition follows from a disk's kept membership or status
};

// Conditions that follow from a kept disk membership or status are compared by that rule, on both sides alike.
void historyMaskLoose(HistoryPublished& p, const std::set<int>& loose) {
    if (loose.empty()) return;
    std::multiset<std::string> controllers;
    for (std::string record : p.lists["Controller"]) {
        if (record.size() == 2 * sizeof(ControllerPublished) &&
            loose.count(std::stoi(record.substr(0, 2), nullptr, 16)))
            record.replace(2, 2, "--");
        controllers.insert(record);
    }
    p.lists["Controller"] = controllers;
    if (p.header.count("MibStats") && p.header["MibStats"].size() >= 4) p.header["MibStats"].replace(2, 2, "--");
}

std::string historyHex(const void* data, size_t size) {
    std::string text;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<const uint8_t*>(data)[i]);
        text += two;
    }
    return text;
}

// A serial disk outside a CSMI controller (one Windows names) is placed by its diskIndex: its position follows the
// index's rule.
void historyPositionByRule(AtaDiskPublished& d) {
    if (d.osDiskName[0] != '\0' && d.interfaceType == kInterfaceSerial && d.devicePosition == BYTE(d.diskIndex + kPositionSerialBase))
        d.devicePosition = 0;
}

std::string historyDiskName(const AtaDiskPublished& d) {
    return std::string(d.serialNumber, strnlen(d.serialNumber, sizeof d.serialNumber)) + "@" +
           std::to_string(d.controllerIndex) + "/" + std::to_string(d.channel) + "/" + std::to_string(d.devicePosition);
}

HistoryPublished historyRead(bool wearByRule) {
    HistoryPublished p;
    std::vector<RegistryKeyCopy> keys;
    if (readRegistryTree(HKEY_LOCAL_MACHINE, kHistoryIdeKey, &keys, false) != ERROR_SUCCESS) return p;
    std::map<std::pair<int, int>, std::string> disks;  // (controller, diskIndex) to the disk's name
    for (const RegistryKeyCopy& key : keys) {
        std::string name = key.path.substr(key.path.rfind('\\') + 1);
        if (name != "AtaDisk") continue;
        std::set<std::pair<int, int>> seen;
        for (const RegistryValueCopy& v : key.values) {
            if (v.data.size() != sizeof(AtaDiskPublished)) continue;
            AtaDiskPublished d;
            std::memcpy(&d, v.data.data(), sizeof d);
            if (!seen.insert({d.controllerIndex, d.diskIndex}).second)
                p.problems.push_back("diskIndex " + std::to_string(d.diskIndex) + " given twice");
            const int index = d.diskIndex;
            historyPositionByRule(d);
            disks[{d.controllerIndex, index}] = historyDiskName(d);
        }
    }
    auto diskAt = [&](int controller, int index) {
        auto found = disks.find({controller, index});
        return found == disks.end() ? "index " + std::to_string(index) + " (no such disk)" : found->second;
    };
    // The disks some logical drive lists. A disk that none lists keeps the membership its last one gave it, a CSMI
    // disk its status and condition too, and its controller's condition and the overall one follow from them.
    std::set<std::string> listed;
    for (const RegistryKeyCopy& key : keys) {
        if (key.path.substr(key.path.rfind('\\') + 1) != "LogicalDrive") continue;
        for (const RegistryValueCopy& v : key.values) {
            if (v.data.size() != sizeof(LogicalDrivePublished)) continue;
            LogicalDrivePublished l;
            std::memcpy(&l, v.data.data(), sizeof l);
            for (unsigned i = 0; i < l.memberSet[0] && i < kByteSetCapacity; ++i)
                listed.insert(diskAt(l.controllerIndex, l.memberSet[1 + i]));
            for (unsigned i = 0; i < l.spareSet[0] && i < kByteSetCapacity; ++i)
                listed.insert(diskAt(l.controllerIndex, l.spareSet[1 + i]));
        }
    }
    std::set<int> looseControllers;
    for (const RegistryKeyCopy& key : keys) {
        std::string name = key.path.substr(key.path.rfind('\\') + 1);
        if (key.path == kHistoryIdeKey) {
            for (const RegistryValueCopy& v : key.values) p.header[v.name] = historyHex(v.data.data(), v.data.size());
            continue;
        }
        std::multiset<std::string>& list = p.lists[name];
        for (const RegistryValueCopy& v : key.values) {
            if (name == "AtaDisk" && v.data.size() == sizeof(AtaDiskPublished)) {
                AtaDiskPublished d;
                std::memcpy(&d, v.data.data(), sizeof d);
                historyPositionByRule(d);
                const bool csmi = d.interfaceType == kInterfaceSerial && d.osDiskName[0] == '\0' &&
                                  d.devicePosition >= kPositionCsmiPhyBase;
                if (!listed.count(historyDiskName(d))) {
                    if (d.raidMembership == kMemberYes) looseControllers.insert(d.controllerIndex);
                    d.raidMembership = 0;
                    if (csmi) {
                        d.status = d.condition = 0;
                        looseControllers.insert(d.controllerIndex);
                    }
                }
                d.diskIndex = 0;
                d.wearCountdown = 0;
                if (wearByRule) {
                    d.wearLogSupported = 0;
                    d.wearStatus = d.wearStatusCopy = d.wearOutFlag = d.wearDataInvalid = 0;
                    d.powerOnHours = d.wearUsed = d.remainingHours = 0;
                }
                list.insert(historyDiskName(d) + " " + historyHex(&d, sizeof d));
            } else if (name == "LogicalDrive" && v.data.size() == sizeof(LogicalDrivePublished)) {
                LogicalDrivePublished l;
                std::memcpy(&l, v.data.data(), sizeof l);
                std::string members, spares, rebuilding;
                std::vector<std::string> names;
                for (unsigned i = 0; i < l.memberSet[0] && i < kByteSetCapacity; ++i)
                    names.push_back(diskAt(l.controllerIndex, l.memberSet[1 + i]));
                std::sort(names.begin(), names.end());
                for (const std::string& n : names) members += n + ",";
                names.clear();
                for (unsigned i = 0; i < l.spareSet[0] && i < kByteSetCapacity; ++i)
                    names.push_back(diskAt(l.controllerIndex, l.spareSet[1 + i]));
                std::sort(names.begin(), names.end());
                for (const std::string& n : names) spares += n + ",";
                rebuilding = l.rebuildingDisk == 255 ? "none" : diskAt(l.controllerIndex, l.rebuildingDisk);
                // logicalDriveIndex is the set's own index (CSMI) or drive number (XIDE): compared as it is.
                std::memset(l.memberSet, 0, sizeof l.memberSet);
                std::memset(l.spareSet, 0, sizeof l.spareSet);
                l.rebuildingDisk = 0;
                list.insert(historyHex(&l, sizeof l) + " members " + members + " spares " + spares + " rebuilding " +
                            rebuilding);
            } else {
                list.insert(historyHex(v.data.data(), v.data.size()));
            }
        }
    }
    p.loose = looseControllers;
    return p;
}

std::string historyDifferences(HistoryPublished found, HistoryPublished fresh) {
    std::set<int> loose = found.loose;
    loose.insert(fresh.loose.begin(), fresh.loose.end());
    historyMaskLoose(found, loose);
    historyMaskLoose(fresh, loose);
    std::string text;
    for (const auto& [name, value] : fresh.header) {
        auto f = found.header.find(name);
        if (f == found.header.end() || f->second != value)
            text += "  " + name + ": " + (f == found.header.end() ? "(missing)" : f->second) + ", fresh " + value + "\n";
    }
    std::set<std::string> names;
    for (const auto& [name, list] : found.lists) names.insert(name);
    for (const auto& [name, list] : fresh.lists) names.insert(name);
    for (const std::string& name : names) {
        auto f = found.lists.find(name);
        auto e = fresh.lists.find(name);
        if (f == found.lists.end() || e == fresh.lists.end()) {
            text += "  key " + name + (f == found.lists.end() ? " missing" : " not in the fresh start") + "\n";
            continue;
        }
        for (const std::string& record : f->second)
            if (e->second.count(record) < f->second.count(record)) text += "  " + name + " stale: " + record + "\n";
        for (const std::string& record : e->second)
            if (f->second.count(record) < e->second.count(record)) text += "  " + name + " missing: " + record + "\n";
    }
    for (const std::string& problem : found.problems) text += "  " + problem + "\n";
    return text;
}

// Records of `after` that `before` did not have: what a poll published anew.
std::string historyNewRecords(const HistoryPublished& before, const HistoryPublished& after) {
    std::string text;
    for (const auto& [name, value] : after.header) {
        auto b = before.header.find(name);
        if (b != before.header.end() && b->second != value) text += "  " + name + ": " + b->second + " to " + value + "\n";
    }
    for (const auto& [name, list] : after.lists) {
        auto b = before.lists.find(name);
        if (b == before.lists.end()) continue;
        for (const std::string& record : list)
            if (b->second.count(record) < list.count(record)) text += "  " + name + " new: " + record + "\n";
    }
    return text;
}

void historyArmLayer(const std::string& kind, unsigned nth) {
    if (kind == "heap") vlw32FailAllocation(nth);
    if (kind == "registry") vlw32FailRegistryCall(nth, ERROR_ACCESS_DENIED);
    if (kind == "object") vlw32FailObjectCreation(nth);
}

void historyDisarmLayer() {
    vlw32FailAllocation(0);
    vlw32FailRegistryCall(0, 0);
    vlw32FailObjectCreation(0);
}

// A collect's refresh has published once the machine has answered a request that only a refresh sends (a CSMI
// controller's status, a SMART status, wear or XIDE request) and the worker has given the mutex back. False when
// it was not seen to: the worker answers the collect later, at a moment of its own choosing.
bool historyCollect(SimMachine& machine, bool polling) {
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, kCollectEventName);
    if (event == nullptr) return false;
    auto refreshRequests = [&] {
        unsigned total = 0;
        {
            std::lock_guard<std::mutex> guard(machine.stateLock);
            for (const auto& [path, device] : machine.devices)
                if (auto c = std::dynamic_pointer_cast<SimCsmiController>(device)) total += c->counters().requests[3];
        }
        // Hot-plug reconciliation sends none of these: the refresh's SMART status, wear and XIDE requests.
        std::lock_guard<std::mutex> counts(machine.countsLock);
        for (DWORD code : {kIoctlSmartSendDriveCommand, kIoctlAtaPassThrough, kIoctlScsiPassThroughDirect}) {
            auto found = machine.requests.find(code);
            if (found != machine.requests.end()) total += found->second;
        }
        return total;
    };
    unsigned before = refreshRequests();
    SetEvent(event);
    CloseHandle(event);
    if (!polling) return false;  // an idle worker does not refresh for a collect
    DWORD start = GetTickCount();
    while (refreshRequests() == before && GetTickCount() - start < 5000) Sleep(0);
    bool published = refreshRequests() != before;
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, kDataSetMutexName);
    if (mutex != nullptr) {
        if (WaitForSingleObject(mutex, 5000) == WAIT_OBJECT_0) ReleaseMutex(mutex);
        else published = false;
        CloseHandle(mutex);
    } else {
        published = false;
    }
    return published;
}

struct HistoryRun {
    std::unique_ptr<SimMachine> machine;
    bool running = false;
    bool polling = false;
};

// Quiet passes. Every wake of the worker reconciles hot-plug, and a polling worker refreshes at every wake (polling
// starts with a refresh), so a change is taken by the first wake after it, and what that wake built, removed or
// refreshed is settled from then on: a poll whose wake comes after a wake in which nothing changed and no fault
// was armed (of the record, of the Win32 layer, a failing SMART verdict) asks exactly what the next such poll
// asks. A pass that still re-asks for its own last change (a record built with a change count other than the one
// its pass read, identified again on the next pass) differs from the one after it.
struct HistoryQuiet {
    bool settled = false;  // a wake with nothing armed since the machine last changed (and since the start)
    // A wake of the worker's own choosing may fall in a window: a collect left signalled or not seen published, a
    // 258, a window with no refresh or two. Until the next start no poll is compared.
    bool unsure = false;
    bool have = false;  // `last` holds the requests of the last quiet poll, with no other wake since
    std::map<std::string, unsigned> last;
    void broken() { settled = have = false; }
};

// One poll's requests, counted across its window. False when the window is not its refresh alone: a 258 (its
// refresh still running), or another refresh beside it (a collect answered late).
bool historyMeasuredPoll(SimMachine& machine, const std::function<DWORD()>& poll, DWORD* result,
                         std::map<std::string, unsigned>* counts) {
    const DWORD refreshesBefore = historyRefreshCount();
    const HistoryCounts before = historyCounts(machine);
    *result = poll();
    const HistoryCounts after = historyCounts(machine);
    if (*result == 258 || historyRefreshCount() != refreshesBefore + 1) return false;
    *counts = historyCountsSince(before, after);
    return true;
}

// Empty when the quiet poll asked what the last one did, else the failure.
std::string historyQuietDifference(HistoryQuiet& quiet, const std::map<std::string, unsigned>& counts,
                                   const char* which, HistoryFigures& f) {
    std::string text;
    if (quiet.have) ++f.quietPairs;
    if (quiet.have && quiet.last != counts) {
        text = std::string("two polls in a row after a pass in which nothing changed ask different requests:\n  at ") +
               which + "\n";
        std::set<std::string> names;
        for (const auto& [n, count] : quiet.last) names.insert(n);
        for (const auto& [n, count] : counts) names.insert(n);
        for (const std::string& n : names) {
            const unsigned was = quiet.last.count(n) ? quiet.last.at(n) : 0;
            const unsigned now = counts.count(n) ? counts.at(n) : 0;
            if (was != now)
                text += "  " + n + ": " + std::to_string(now) + ", the poll before " + std::to_string(was) + "\n";
        }
    }
    quiet.have = true;
    quiet.last = counts;
    return text;
}

}  // namespace

void prepareHistoryHost() {
    if (gHistoryHost != nullptr) return;
    HKEY config = nullptr;
    DWORD disposition = 0;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, (std::string(kHistoryHostKey) + "\\VLMIDE").c_str(), 0, nullptr,
                    REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &config, &disposition);
    DWORD timeoutMs = 3600000;  // every refresh is one the history asked for
    RegSetValueExA(config, "Timeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&timeoutMs), 4);
    RegCloseKey(config);
    RegOpenKeyA(HKEY_LOCAL_MACHINE, kHistoryHostKey, &gHistoryHost);
}

std::string runHistory(const HistoryCase& history, HistoryFigures* figures) {
    prepareHistoryHost();
    HistoryFigures local;
    HistoryFigures& f = figures ? *figures : local;
    std::string error;
    HistoryRun run;
    run.machine = simLoadMachineJson(history.machine, std::string(VLMIDE_SOURCE_DIR) + "/examples", error);
    if (!run.machine) return "machine: " + error;
    SimMachine& machine = *run.machine;
    while (takeDiskIndex() != 255) {
    }
    simUninstallMachine();
    simInstallMachine(&machine);
    simClearEvents();
    ++f.histories;
    bool wearByRule = false;
    std::string layerKind;
    unsigned layerNth = 0;
    unsigned quietPolls = 0;  // polls in a row with nothing changed and no fault armed
    bool recordArmed = false;
    std::set<std::string> failingVerdicts;
    HistoryQuiet quiet;
    std::set<std::string> armedFaults;  // by name, until healed
    std::string failure;
    auto control = [&](DWORD code) {
        DWORD result = SubServiceControl(static_cast<WORD>(code), code == 1 ? &gHistoryHost : nullptr);
        if (code == 1) {
            run.running = result == 0;
            run.polling = false;
        }
        if (code == 2 && run.running) run.polling = true;
        if (code == 3) run.polling = false;
        if (code == 4) run.running = run.polling = false;
        return result;
    };
    for (const json& step : history.steps) {
        ++f.steps;
        std::string name = step.value("step", "");
        if (name == "change") {
            if (std::getenv("VLMIDE_HISTORY_TRACE") != nullptr) std::printf("  %s\n", step.dump().c_str());
            std::string change = step["change"];
            json args = step;
            args.erase("step");
            args.erase("change");
            args.erase("comment");
            quiet.broken();
            if (change == "fault" && !args.contains("fired")) {
                if (!args.contains("heal")) armedFaults.insert(args.value("name", std::string("(unnamed)")));
                else if (args["heal"] == "all") armedFaults.clear();
                else armedFaults.erase(args["heal"].get<std::string>());
            }
            if (change == "layerFault") {
                layerKind = args["kind"];
                layerNth = args["nth"];
                ++f.layerFaults;
                continue;
            }
            if (change == "wearLog") wearByRule = true;
            // A verdict of "failing" is the status request failing: a fault, healed with the others.
            if (change == "smartVerdict") {
                if (args["verdict"] == "failing")
                    failingVerdicts.insert(args["disk"].get<std::string>());
                else
                    failingVerdicts.erase(args["disk"].get<std::string>());
            }
            if (change == "fault" && !args.contains("heal") && !args.contains("fired")) {
                ++f.recordFaults;
                recordArmed = true;
            }
            if (change == "fault" && args.contains("heal") && args["heal"] == "all") recordArmed = false;
            const SimMachineChange* c = simFindMachineChange(change);
            if (c == nullptr || !c->check(args, machine, "script", error) || !c->apply(args, machine, error)) {
                failure = "invalid: " + change + ": " + error;
                break;
            }
            quietPolls = 0;
            continue;
        }
        const bool isPoll = name == "pollNow" || name == "collect";
        const bool layerArmed = !layerKind.empty();
        HistoryPublished before;
        const bool watch = isPoll && layerArmed && !recordArmed && quietPolls >= 2 && run.polling;
        if (watch) before = historyRead(true);
        const DWORD stepStart = GetTickCount();
        if (name == "start") {
            // What a start-up decides (a device left out, a disk left unmonitored) stays by design until the next
            // start: a start meets no fault.
            simHealFault(machine, "");
            recordArmed = false;
            armedFaults.clear();
            for (const std::string& disk : failingVerdicts)
                simFindMachineChange("smartVerdict")->apply(json{{"disk", disk}, {"verdict", "good"}}, machine, error);
            failingVerdicts.clear();
        }
        const bool clean = !layerArmed && armedFaults.empty() && failingVerdicts.empty();
        if (layerArmed && name != "start" && name != "stop") historyArmLayer(layerKind, layerNth);
        // A sub-service that is not running answers its commands only after the handshake's 5 s: a shrunk
        // history that lost its start sends none.
        if (name != "start" && !run.running) continue;
        // Every step that reaches a running worker wakes it once; a wake with nothing armed settles the machine's
        // last change, and a poll measured after such a wake is quiet.
        DWORD result = 0;
        bool settles = clean;
        std::string quietFailure;
        if (name == "start") {
            quiet = HistoryQuiet{};
            result = control(1);
        } else if (name == "startPolling") {
            result = control(2);
        } else if (name == "stopPolling") {
            result = control(3);
        } else if (name == "stop") {
            result = control(4);
            settles = false;
        } else if (name == "pollNow") {
            std::map<std::string, unsigned> counts;
            const bool measure = clean && run.polling && quiet.settled && !quiet.unsure;
            if (measure && historyMeasuredPoll(machine, [&] { return control(5); }, &result, &counts)) {
                quietFailure = historyQuietDifference(quiet, counts, "a poll of the history", f);
            } else {
                if (!measure) result = control(5);
                else quiet.unsure = true;  // a window with another refresh in it, or none
                quiet.have = false;
            }
        } else if (name == "collect") {
            if (!historyCollect(machine, run.polling)) {
                quiet.unsure = true;
                settles = false;
            }
        } else {
            failure = "invalid: step " + name;
            break;
        }
        if (result == 258) quiet.unsure = true;
        if (name != "pollNow") quiet.have = false;
        quiet.settled = settles && result != 258 && run.running;
        if (!quietFailure.empty()) {
            failure = quietFailure;
            historyDisarmLayer();
            break;
        }
        historyDisarmLayer();
        if (std::getenv("VLMIDE_HISTORY_TRACE") != nullptr) {
            std::printf("  %s %s %u %lu ms", name.c_str(), layerKind.c_str(), layerNth,
                        (unsigned long)(GetTickCount() - stepStart));
            for (const SimEvent& e : simEvents()) std::printf(" [0x%08X %s %u]", e.code, e.text.c_str(), e.number);
            std::printf("\n");
        }
        layerKind.clear();
        if (watch) {
            // Nothing changed on the machine since two polls: a fault of the sub-service's own resources may
            // leave a value unwritten, but it publishes nothing the machine did not say.
            std::string changed = historyNewRecords(before, historyRead(true));
            if (!changed.empty()) {
                failure = "a poll that met only a fault of the Win32 layer published what the machine did not say:\n" +
                          changed;
                break;
            }
        }
        if (isPoll && run.polling && !layerArmed && !recordArmed)
            ++quietPolls;
        else
            quietPolls = 0;
        simClearEvents();
    }
    historyDisarmLayer();
    f.firings += simFaultsFired(machine);
    simHealFault(machine, "");
    for (const std::string& disk : failingVerdicts) {
        std::string ignored;
        simFindMachineChange("smartVerdict")->apply(json{{"disk", disk}, {"verdict", "good"}}, machine, ignored);
    }
    if (std::getenv("VLMIDE_HISTORY_TRACE") != nullptr) std::printf("  (healed)\n");
    // Healing changed nothing when nothing was armed: the polls after it go on from the history's last wake.
    const bool quietAtEnd = quiet.settled && !quiet.unsure && armedFaults.empty() && failingVerdicts.empty() &&
                            run.running && run.polling;
    if (failure.empty()) {
        if (!run.running) control(1);
        if (run.running && !run.polling) {
            // A collect signalled while the worker did not poll is answered once polling starts again, at a moment
            // of the worker's choosing: taken back here, so that no refresh runs beside the counted polls.
            HANDLE collect = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, kCollectEventName);
            if (collect != nullptr) {
                WaitForSingleObject(collect, 0);
                CloseHandle(collect);
            }
            control(2);
        }
        // A command the worker did not answer within the handshake's 5 s (258: a loaded machine, a delay that has
        // just healed) leaves its refresh running: the counts are taken across a poll that answered, and no other.
        auto answeredPoll = [&] {
            for (int tries = 0; tries < 10; ++tries)
                if (control(5) != 258) return;
        };
        // A collect signalled while the worker did not poll is answered once polling starts again, beside the
        // poll that is counted: the worker's own count of refreshes tells such a window, which is counted again.
        auto countedPoll = [&](std::map<std::string, unsigned>* counts) {
            for (int tries = 0; tries < 10; ++tries) {
                HistoryCounts before = historyCounts(machine);
                DWORD refreshesBefore = historyRefreshCount();
                if (control(5) != 258) {
                    *counts = historyCountsSince(before, historyCounts(machine));
                    if (historyRefreshCount() == refreshesBefore + 1) return;
                } else {
                    answeredPoll();
                }
            }
        };
        std::map<std::string, unsigned> firstCounts;
        bool firstQuiet = false;
        if (quietAtEnd) {
            DWORD result = 0;
            firstQuiet = historyMeasuredPoll(machine, [&] { return control(5); }, &result, &firstCounts);
            if (result == 258) answeredPoll();
        } else {
            answeredPoll();
        }
        std::string quietFailure;
        if (firstQuiet) quietFailure = historyQuietDifference(quiet, firstCounts, "the first poll after healing", f);
        else quiet.have = false;
        std::map<std::string, unsigned> settled;
        countedPoll(&settled);
        if (firstQuiet && quietFailure.empty())
            quietFailure = historyQuietDifference(quiet, settled, "the second poll after healing", f);
        HistoryPublished found = historyRead(wearByRule);
        control(4);
        // A fresh start numbers its disks from 0, as a new process does.
        while (takeDiskIndex() != 255) {
        }
        control(1);
        if (control(2) == 258) answeredPoll();
        HistoryPublished fresh = historyRead(wearByRule);
        std::map<std::string, unsigned> freshSettled;
        countedPoll(&freshSettled);
        std::string differences = historyDifferences(found, fresh);
        if (!differences.empty()) {
            failure = "after healing and two polls the published set differs from a fresh start's:\n" + differences;
        } else if (settled != freshSettled) {
            failure = "after healing and two polls a poll's requests differ from a fresh start's second refresh:\n";
            std::set<std::string> names;
            for (const auto& [n, count] : settled) names.insert(n);
            for (const auto& [n, count] : freshSettled) names.insert(n);
            for (const std::string& n : names)
                if (settled[n] != freshSettled[n])
                    failure += "  " + n + ": " + std::to_string(settled[n]) + ", fresh " +
                               std::to_string(freshSettled[n]) + "\n";
        } else if (!quietFailure.empty()) {
            failure = quietFailure;
        }
    }
    control(4);
    simUninstallMachine();
    simClearEvents();
    return failure;
}

namespace {

// A failure's kind: its check, and which lists and values differed how; a shrink keeps to it.
std::string historyCheckName(const std::string& failure) {
    std::string name = failure.substr(0, failure.find(':'));
    std::set<std::string> kinds;
    std::istringstream lines(failure);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, how;
        words >> key >> how;
        kinds.insert(key + " " + (how.back() == ':' ? how : ""));
    }
    for (const std::string& kind : kinds) name += "; " + kind;
    return name;
}

bool historyStillFails(const HistoryCase& h, const std::string& check) {
    std::string failure = runHistory(h);
    return !failure.empty() && historyCheckName(failure) == check;
}

// Whole parts of the machine that no step names can go: the blocks of other kinds, CSMI controllers, phys'
// disks that no step needs.
std::vector<HistoryCase> historyFewerDevices(const HistoryCase& h) {
    std::vector<HistoryCase> tries;
    std::string script;
    for (const json& step : h.steps) script += step.dump();
    for (const char* section : {"xideControllers", "scsiAdapters", "wearLogs", "physicalMemory"}) {
        if (!h.machine.contains(section)) continue;
        HistoryCase t = h;
        t.machine.erase(section);
        if (std::string(section) == "xideControllers" || std::string(section) == "scsiAdapters") {
            // With the section go its ports and drives.
            std::set<int> ports;
            for (const json& e : h.machine[section]) ports.insert(e["port"].get<int>());
            json drives = json::array();
            for (const json& d : t.machine["physicalDrives"])
                if (!ports.count(d["port"].get<int>())) drives.push_back(d);
            for (size_t i = 0; i < drives.size(); ++i) drives[i]["number"] = i;
            t.machine["physicalDrives"] = drives;
            json portList = json::array();
            for (const json& p : t.machine["scsiPorts"])
                if (!ports.count(p["port"].get<int>())) portList.push_back(p);
            t.machine["scsiPorts"] = portList;
        }
        tries.push_back(t);
    }
    if (h.machine.contains("csmiControllers")) {
        for (size_t c = 0; c < h.machine["csmiControllers"].size(); ++c) {
            const json& controller = h.machine["csmiControllers"][c];
            int port = controller["port"];
            if (script.find("\"port\":" + std::to_string(port)) != std::string::npos) {
                // Phys' disks that no step names, and sets.
                unsigned withDisk = 0;
                for (const json& phy : controller["phys"]) withDisk += phy.contains("disk") ? 1 : 0;
                for (size_t p = 0; p < controller["phys"].size() && withDisk > 1; ++p) {
                    if (!controller["phys"][p].contains("disk")) continue;
                    HistoryCase t = h;
                    t.machine["csmiControllers"][c]["phys"][p] = {{"portId", p}, {"deviceType", "none"}};
                    tries.push_back(t);
                }
                for (size_t s = 0; s < controller["raid"]["sets"].size(); ++s) {
                    HistoryCase t = h;
                    t.machine["csmiControllers"][c]["raid"]["sets"].erase(s);
                    tries.push_back(t);
                }
                continue;
            }
            HistoryCase t = h;
            t.machine["csmiControllers"].erase(c);
            json drives = json::array();
            for (const json& d : t.machine["physicalDrives"])
                if (d["port"].get<int>() != port) drives.push_back(d);
            for (size_t i = 0; i < drives.size(); ++i) drives[i]["number"] = i;
            t.machine["physicalDrives"] = drives;
            tries.push_back(t);
        }
    }
    // Ports of the example's IDE, ATA/100 and adapter blocks.
    for (const std::set<int>& block : {std::set<int>{0, 1}, std::set<int>{2, 3}, std::set<int>{4}}) {
        HistoryCase t = h;
        bool had = false;
        for (const char* list : {"scsiPorts", "scsiAdapters"}) {
            if (!t.machine.contains(list)) continue;
            json kept = json::array();
            for (const json& e : t.machine[list]) {
                if (block.count(e["port"].get<int>())) had = true;
                else kept.push_back(e);
            }
            t.machine[list] = kept;
        }
        if (!had) continue;
        json drives = json::array();
        for (const json& d : t.machine["physicalDrives"])
            if (!block.count(d["port"].get<int>())) drives.push_back(d);
        for (size_t i = 0; i < drives.size(); ++i) drives[i]["number"] = i;
        t.machine["physicalDrives"] = drives;
        tries.push_back(t);
    }
    return tries;
}

}  // namespace

HistoryCase shrinkHistory(const HistoryCase& history, const std::string& failure) {
    const std::string check = historyCheckName(failure);
    HistoryCase best = history;
    bool progress = true;
    while (progress) {
        progress = false;
        // Steps: chunks from half the history down to one step.
        for (size_t chunk = std::max<size_t>(1, best.steps.size() / 2); chunk >= 1; chunk /= 2) {
            for (size_t at = 0; at + chunk <= best.steps.size();) {
                HistoryCase t = best;
                t.steps.erase(t.steps.begin() + long(at), t.steps.begin() + long(at + chunk));
                if (historyStillFails(t, check)) {
                    best = t;
                    progress = true;
                } else {
                    at += chunk;
                }
            }
            if (chunk == 1) break;
        }
        for (const HistoryCase& t : historyFewerDevices(best)) {
            if (historyStillFails(t, check)) {
                best = t;
                progress = true;
                break;
            }
        }
    }
    return best;
}

json historyFile(const HistoryCase& history) {
    json file = history.machine;
    file["script"] = history.steps;
    return file;
}

HistoryCase historyFromFile(const json& file) {
    HistoryCase h;
    h.machine = file;
    h.machine.erase("script");
    for (const json& step : file["script"]) h.steps.push_back(step);
    return h;
}
