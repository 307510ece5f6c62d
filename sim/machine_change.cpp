#include "machine_change.h"

#include <map>
#include <mutex>

namespace {

struct ChangeTable {
    std::mutex lock;
    std::map<std::string, SimMachineChange> changes;
};

// Built on first use, so that a model's file may register from its own static initialiser.
ChangeTable& changeTable() {
    static ChangeTable table;
    return table;
}

}  // namespace

void simRegisterMachineChange(const std::string& name, SimMachineChange change) {
    ChangeTable& t = changeTable();
    std::lock_guard<std::mutex> guard(t.lock);
    t.changes[name] = change;
}

const SimMachineChange* simFindMachineChange(const std::string& name) {
    ChangeTable& t = changeTable();
    std::lock_guard<std::mutex> guard(t.lock);
    auto it = t.changes.find(name);
    // Entries are never removed, so the pointer stays valid after the lock is given back.
    return it == t.changes.end() ? nullptr : &it->second;
}

std::vector<std::pair<std::string, SimMachineChange>> simMachineChanges() {
    ChangeTable& t = changeTable();
    std::lock_guard<std::mutex> guard(t.lock);
    return {t.changes.begin(), t.changes.end()};
}
