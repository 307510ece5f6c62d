#include "machine/machine_script.h"

#include "machine/device_kinds.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"

using nlohmann::json;

namespace {

struct Named {
    const char* name;
    SimStepKind kind;
    unsigned code;
};

const Named kSteps[] = {
    {"start", SimStepKind::Start, 1},         {"startPolling", SimStepKind::Control, 2},
    {"stopPolling", SimStepKind::Control, 3}, {"stop", SimStepKind::Control, 4},
    {"pollNow", SimStepKind::Control, 5},     {"code", SimStepKind::Control, 0},
    {"collect", SimStepKind::Collect, 0},     {"holdMutex", SimStepKind::HoldMutex, 0},
    {"wait", SimStepKind::Wait, 0},           {"change", SimStepKind::Change, 0},
};

std::string stepNames() {
    std::string names;
    for (const Named& n : kSteps) names += (names.empty() ? "" : ", ") + std::string(n.name);
    return names;
}

bool parseStep(const json& item, const std::string& place, SimScriptStep* step, std::string& error) {
    json object = item;
    if (item.is_string()) object = json{{"step", item.get<std::string>()}};
    if (!object.is_object()) return simJsonFail(error, place, "expected a step name or an object with \"step\"");
    if (!object.contains("step") || !object["step"].is_string())
        return simJsonFail(error, simJsonPlace(place, "step"), "expected one of " + stepNames());
    step->name = object["step"].get<std::string>();
    step->place = place;
    const Named* named = nullptr;
    for (const Named& n : kSteps)
        if (step->name == n.name) named = &n;
    if (named == nullptr)
        return simJsonFail(error, simJsonPlace(place, "step"),
                           "\"" + step->name + "\" is not a step; expected one of " + stepNames());
    step->kind = named->kind;
    step->code = named->code;
    if (object.contains("comment")) {
        if (!object["comment"].is_string())
            return simJsonFail(error, simJsonPlace(place, "comment"), "expected a string");
        step->comment = object["comment"].get<std::string>();
    }

    uint64_t number = 0;
    switch (step->kind) {
        case SimStepKind::Start: return simJsonCheckObject(object, place, {"step", "comment"}, error);
        case SimStepKind::Control:
            if (step->name != "code") return simJsonCheckObject(object, place, {"step", "comment"}, error);
            if (!simJsonCheckObject(object, place, {"step", "code", "comment"}, error) ||
                !simJsonUnsigned(object, place, "code", 0xFFFF, true, &number, error))
                return false;
            // Code 1 takes the host's key as its parameter; a script starts with "start".
            if (number == 1) return simJsonFail(error, simJsonPlace(place, "code"), "code 1 is the step \"start\"");
            step->code = static_cast<unsigned>(number);
            return true;
        case SimStepKind::Wait:
        case SimStepKind::HoldMutex:
            if (!simJsonCheckObject(object, place, {"step", "ms", "comment"}, error) ||
                !simJsonUnsigned(object, place, "ms", kScriptMaxMs, true, &number, error))
                return false;
            step->ms = static_cast<unsigned>(number);
            return true;
        case SimStepKind::Collect: {
            if (!simJsonCheckObject(object, place, {"step", "waitForRefresh", "requests", "timeoutMs", "comment"},
                                    error))
                return false;
            if (object.contains("waitForRefresh")) {
                if (!object["waitForRefresh"].is_boolean())
                    return simJsonFail(error, simJsonPlace(place, "waitForRefresh"), "expected true or false");
                step->waitForRefresh = object["waitForRefresh"].get<bool>();
            }
            number = 0;
            if (!simJsonUnsigned(object, place, "requests", 1000000, false, &number, error)) return false;
            step->requests = static_cast<unsigned>(number);
            number = step->timeoutMs;
            if (!simJsonUnsigned(object, place, "timeoutMs", kScriptMaxMs, false, &number, error)) return false;
            step->timeoutMs = static_cast<unsigned>(number);
            if (!step->waitForRefresh && (object.contains("requests") || object.contains("timeoutMs")))
                return simJsonFail(error, place,
                                   "\"requests\" and \"timeoutMs\" belong to a collect that waits for its "
                                   "refresh");
            return true;
        }
        case SimStepKind::Change: {
            if (!object.contains("change") || !object["change"].is_string())
                return simJsonFail(error, simJsonPlace(place, "change"), "expected the name of a change");
            step->change = object["change"].get<std::string>();
            if (simFindMachineChange(step->change) == nullptr) {
                std::string known;
                for (const auto& c : simMachineChanges()) known += (known.empty() ? "" : ", ") + c.first;
                return simJsonFail(error, simJsonPlace(place, "change"),
                                   "no device model makes the change \"" + step->change + "\"" +
                                       (known.empty() ? "" : "; the changes known are " + known));
            }
            step->arguments = object;
            step->arguments.erase("step");
            step->arguments.erase("change");
            step->arguments.erase("comment");
            return true;
        }
    }
    return true;
}

// The machine file's section: checked whole when the file is loaded; the tools read the steps themselves.
bool loadScriptSection(const json& section, SimMachine& machine, std::string& error) {
    std::vector<SimScriptStep> steps;
    return simParseScript(section, "script", &steps, error);
}

// "hostTimeoutMs": the poll interval a host configures for the machine's script, in milliseconds.
bool loadHostTimeoutSection(const json& section, SimMachine& machine, std::string& error) {
    uint64_t timeout = 0;
    if (!simJsonNumber(section, "hostTimeoutMs", 0xFFFFFFFFu, &timeout, error)) return false;
    machine.hostTimeoutMs = DWORD(timeout);
    return true;
}

}  // namespace

void simAddScriptSections(SimDeviceKinds& kinds) {
    kinds.sections["script"] = loadScriptSection;
    kinds.sections["hostTimeoutMs"] = loadHostTimeoutSection;
}

bool simParseScript(const json& script, const std::string& place, std::vector<SimScriptStep>* steps,
                    std::string& error) {
    if (!script.is_array()) return simJsonFail(error, place, "expected an array of steps");
    std::vector<SimScriptStep> parsed;
    for (size_t i = 0; i < script.size(); ++i) {
        SimScriptStep step;
        if (!parseStep(script[i], simJsonPlace(place, i), &step, error)) return false;
        parsed.push_back(std::move(step));
    }
    *steps = std::move(parsed);
    return true;
}

bool simCheckScriptChanges(const std::vector<SimScriptStep>& steps, SimMachine& machine, std::string& error) {
    for (const SimScriptStep& s : steps) {
        if (s.kind != SimStepKind::Change) continue;
        const SimMachineChange* change = simFindMachineChange(s.change);
        if (change == nullptr) return simJsonFail(error, simJsonPlace(s.place, "change"), "unknown change");
        if (change->check != nullptr && !change->check(s.arguments, machine, s.place, error)) return false;
    }
    return true;
}

bool simScriptIsTimed(const std::vector<SimScriptStep>& steps) {
    for (const SimScriptStep& s : steps) {
        if (s.kind == SimStepKind::Wait || s.kind == SimStepKind::HoldMutex) return true;
        if (s.kind == SimStepKind::Collect && !s.waitForRefresh) return true;
    }
    return false;
}
