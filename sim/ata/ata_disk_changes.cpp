// The changes a script can make to a running ATA disk named in "ataDisks": its SMART verdict turning bad or
// failing (or good again), and its wear log changing: a log read starting or ceasing to fail, the drive flagging
// itself worn out, its counters jumping.
#include <memory>

#include "ata/ata_disk_model.h"
#include "ata/ata_kind.h"
#include "ata/wear_log_pages.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"

using nlohmann::json;

namespace {

bool readDisk(const json& args, SimMachine& machine, const std::string& place, std::shared_ptr<SimAtaDisk>* disk,
              std::string& error) {
    std::string name;
    if (!simJsonString(args, place, "disk", true, &name, error)) return false;
    auto found = machine.ataDisks.find(name);
    if (found == machine.ataDisks.end())
        return simJsonFail(error, simJsonPlace(place, "disk"), "no disk \"" + name + "\" in ataDisks");
    *disk = found->second;
    return true;
}

// {"disk": D, "verdict": "good" | "exceeded" | "failing", "error": N (failing only)}
bool readVerdict(const json& args, SimMachine& machine, const std::string& place, std::shared_ptr<SimAtaDisk>* disk,
                 SimSmart* smart, std::string& error) {
    if (!simJsonCheckObject(args, place, {"disk", "verdict", "error"}, error)) return false;
    if (!readDisk(args, machine, place, disk, error)) return false;
    uint64_t verdict = 0;
    if (!simJsonName(args, place, "verdict", kSimSmartVerdicts, kSimJsonNamesOnly, true, &verdict, error)) return false;
    smart->verdict = SimSmartVerdict(verdict);
    if (args.contains("error") && smart->verdict != SimSmartVerdict::failing)
        return simJsonFail(error, simJsonPlace(place, "error"), "an error is given only with the verdict \"failing\"");
    uint64_t number = smart->windowsError;
    if (!simJsonUnsigned(args, place, "error", 0xFFFFFFFFu, false, &number, error)) return false;
    if (number == 0)
        return simJsonFail(error, simJsonPlace(place, "error"), "a failing request needs a non-zero error");
    smart->windowsError = uint32_t(number);
    return true;
}

bool checkVerdict(const json& args, SimMachine& machine, const std::string& place, std::string& error) {
    std::shared_ptr<SimAtaDisk> disk;
    SimSmart smart;
    return readVerdict(args, machine, place, &disk, &smart, error);
}

bool applyVerdict(const json& args, SimMachine& machine, std::string& error) {
    std::shared_ptr<SimAtaDisk> disk;
    SimSmart smart;
    if (!readVerdict(args, machine, "smartVerdict", &disk, &smart, error)) return false;
    disk->change([&smart](SimAtaDiskDescription& d) {
        d.smart.verdict = smart.verdict;
        d.smart.windowsError = smart.windowsError;
    });
    return true;
}

// {"disk": D, "page": {...}, "faults": [...], "clearFaults": true}: the fields of a "wearLogs" entry replace the
// disk's; "clearFaults" first ends every fault.
struct WearEdit {
    std::shared_ptr<SimAtaDisk> disk;
    SimWearLog given;
    bool page = false, faults = false, clearFaults = false;
};

bool readWearEdit(const json& args, SimMachine& machine, const std::string& place, WearEdit* edit, std::string& error) {
    if (!simJsonCheckObject(args, place, {"disk", "page", "faults", "clearFaults"}, error)) return false;
    if (!readDisk(args, machine, place, &edit->disk, error)) return false;
    if (simWearLogOf(*edit->disk) == nullptr)
        return simJsonFail(error, simJsonPlace(place, "disk"), "the disk has no wear log in wearLogs");
    json log = json::object();
    if (args.contains("page")) log["page"] = args["page"];
    if (args.contains("faults")) log["faults"] = args["faults"];
    if (!simLoadWearLog(log, place, &edit->given, error)) return false;
    edit->page = args.contains("page");
    edit->faults = args.contains("faults");
    if (args.contains("clearFaults")) {
        if (!args["clearFaults"].is_boolean())
            return simJsonFail(error, simJsonPlace(place, "clearFaults"), "expected true or false");
        edit->clearFaults = args["clearFaults"].get<bool>();
    }
    if (!edit->page && !edit->faults && !edit->clearFaults) return simJsonFail(error, place, "changes nothing");
    return true;
}

bool checkWear(const json& args, SimMachine& machine, const std::string& place, std::string& error) {
    WearEdit edit;
    return readWearEdit(args, machine, place, &edit, error);
}

bool applyWear(const json& args, SimMachine& machine, std::string& error) {
    WearEdit edit;
    if (!readWearEdit(args, machine, "wearLog", &edit, error)) return false;
    simChangeWearLog(*edit.disk, [&edit](SimWearLog& log) {
        if (edit.clearFaults) log.faults.clear();
        for (const auto& [address, fault] : edit.given.faults) log.faults[address] = fault;
        if (edit.page) {
            log.page = edit.given.page;
            log.rawPage = edit.given.rawPage;
        }
    });
    if (edit.page) {
        // Growth starts again from the page now given.
        if (auto state = simWearLogOf(*edit.disk))
            edit.disk->change([&state](SimAtaDiskDescription&) { state->pageReads = 0; });
    }
    return true;
}

}  // namespace

void simAddAtaDiskChanges(SimDeviceKinds& kinds) {
    kinds.changes["smartVerdict"] = {checkVerdict, applyVerdict,
                                     "an ATA disk's SMART verdict: disk, verdict (good, exceeded or "
                                     "failing), error"};
    kinds.changes["wearLog"] = {checkWear, applyWear,
                                "an ATA disk's wear log: disk, page (its fields or hex), faults by log, "
                                "clearFaults"};
}
