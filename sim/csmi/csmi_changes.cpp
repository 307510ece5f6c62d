// The changes a script can make to a running CSMI controller: its status turning bad (what the refresh reads as
// the controller's status), and a request starting or ceasing to fail.
#include <memory>

#include "csmi/csmi_controller.h"
#include "csmi/csmi_kind.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"
#include "csmi/csmi_offsets.h"

using nlohmann::json;

namespace {

std::shared_ptr<SimCsmiController> controllerAt(SimMachine& machine, uint64_t port) {
    return std::dynamic_pointer_cast<SimCsmiController>(
        simFindDevice(machine, simCsmiPortPath(static_cast<int>(port))));
}

bool readPort(const json& args, SimMachine& machine, const std::string& place, std::string& error,
              std::shared_ptr<SimCsmiController>* controller) {
    uint64_t port = 0;
    if (!simJsonUnsigned(args, place, "port", 255, true, &port, error)) return false;
    *controller = controllerAt(machine, port);
    if (*controller == nullptr)
        return simJsonFail(error, simJsonPlace(place, "port"),
                           "the machine has no CSMI controller on port " + std::to_string(port));
    return true;
}

constexpr SimJsonName kStates[] = {{"good", kSimCsmiControllerGood},
                                   {"failed", kSimCsmiControllerFailed},
                                   {"offline", kSimCsmiControllerOffline},
                                   {"powerOff", kSimCsmiControllerPowerOff}};

bool readState(const json& args, const std::string& place, uint32_t* status, std::string& error) {
    uint64_t number = 0;
    if (!simJsonName(args, place, "status", kStates, 0xFFFFFFFFu, true, &number, error)) return false;
    *status = static_cast<uint32_t>(number);
    return true;
}

// {"port": P, "status": "failed", "offlineReason": N}
bool checkStatus(const json& args, SimMachine& machine, const std::string& place, std::string& error) {
    std::shared_ptr<SimCsmiController> controller;
    uint32_t status = 0;
    uint64_t reason = 0;
    return simJsonCheckObject(args, place, {"port", "status", "offlineReason"}, error) &&
           readPort(args, machine, place, error, &controller) && readState(args, place, &status, error) &&
           simJsonUnsigned(args, place, "offlineReason", 0xFFFFFFFFu, false, &reason, error);
}

bool applyStatus(const json& args, SimMachine& machine, std::string& error) {
    std::shared_ptr<SimCsmiController> controller;
    uint32_t status = 0;
    uint64_t reason = 0;
    if (!readPort(args, machine, "change", error, &controller) || !readState(args, "change", &status, error) ||
        !simJsonUnsigned(args, "change", "offlineReason", 0xFFFFFFFFu, false, &reason, error))
        return false;
    controller->change([&](SimCsmiDescription& d) {
        d.status.status = status;
        d.status.offlineReason = static_cast<uint32_t>(reason);
    });
    return true;
}

// {"port": P, "request": CODE, "windowsError": N | "csmiReturnCode": N | "clear": true}
bool readFailure(const json& args, const std::string& place, uint32_t* code, bool* clear, SimCsmiFailure* failure,
                 std::string& error) {
    if (!simJsonCheckObject(args, place, {"port", "request", "windowsError", "csmiReturnCode", "clear"}, error))
        return false;
    uint64_t number = 0;
    if (!simJsonUnsigned(args, place, "request", 0xFFFFFFFFu, true, &number, error)) return false;
    *code = static_cast<uint32_t>(number);
    if (simCsmiSignatureFor(*code) == nullptr)
        return simJsonFail(error, simJsonPlace(place, "request"), std::to_string(*code) + " is no CSMI control code");
    *clear = args.contains("clear") && args["clear"].is_boolean() && args["clear"].get<bool>();
    if (args.contains("clear") && !args["clear"].is_boolean())
        return simJsonFail(error, simJsonPlace(place, "clear"), "expected true or false");
    uint64_t windowsError = 0, csmiReturnCode = 0;
    if (!simJsonUnsigned(args, place, "windowsError", 0xFFFFFFFFu, false, &windowsError, error) ||
        !simJsonUnsigned(args, place, "csmiReturnCode", 0xFFFFFFFFu, false, &csmiReturnCode, error))
        return false;
    if (*clear != (windowsError == 0 && csmiReturnCode == 0) || (windowsError != 0 && csmiReturnCode != 0))
        return simJsonFail(error, place,
                           "needs exactly one non-zero \"windowsError\" or \"csmiReturnCode\", or \"clear\"");
    failure->windowsError = static_cast<uint32_t>(windowsError);
    failure->csmiReturnCode = static_cast<uint32_t>(csmiReturnCode);
    return true;
}

bool checkFailure(const json& args, SimMachine& machine, const std::string& place, std::string& error) {
    std::shared_ptr<SimCsmiController> controller;
    uint32_t code = 0;
    bool clear = false;
    SimCsmiFailure failure;
    return readFailure(args, place, &code, &clear, &failure, error) &&
           readPort(args, machine, place, error, &controller);
}

bool applyFailure(const json& args, SimMachine& machine, std::string& error) {
    std::shared_ptr<SimCsmiController> controller;
    uint32_t code = 0;
    bool clear = false;
    SimCsmiFailure failure;
    if (!readFailure(args, "change", &code, &clear, &failure, error) ||
        !readPort(args, machine, "change", error, &controller))
        return false;
    uint64_t port = 0;
    simJsonUnsigned(args, "change", "port", 255, true, &port, error);
    // A failure set in code on the controller goes too, so that "clear" clears whichever spelling armed it.
    if (clear) {
        controller->change([&](SimCsmiDescription& d) { d.failures.erase(code); });
        simHealFault(machine, simCsmiFailureFault(int(port), code, failure).name);
    } else {
        simArmFault(machine, simCsmiFailureFault(int(port), code, failure));
    }
    return true;
}

}  // namespace

void simAddCsmiChanges(SimDeviceKinds& kinds) {
    kinds.changes["csmiStatus"] = {checkStatus, applyStatus,
                                   "a CSMI controller's status: port, status (good, failed, offline, "
                                   "powerOff or a number), offlineReason"};
    kinds.changes["csmiFailure"] = {checkFailure, applyFailure,
                                    "a CSMI request failing or answering again: port, request (control "
                                    "code), windowsError or csmiReturnCode, or clear"};
}
