#include "discovery/controller_enumeration.h"

#include <cstring>

#include "dataset/record_lists.h"
#include "device/device_access.h"
#include "discovery/csmi_controller_identity.h"

namespace {

const char kModelStandardIde[] = "Standard IDE Controller";
const char kModelAta100[] = "Velmar ATA/100 IDE Controller";

// The I/O base of a legacy secondary IDE channel. Before Windows 5 the port map gives no other sign that a channel
// is the second one of its controller.
constexpr DWORD kLegacySecondaryIoBase = 0x170;
// Windows 5 pairs channels by kind alone; before it, the I/O base decides.
constexpr BYTE kPairingByKindMajor = 5;

void setModel(ControllerRecord* controller, const char* model, size_t size) {
    static_assert(sizeof kModelStandardIde <= sizeof controller->published.model);
    static_assert(sizeof kModelAta100 <= sizeof controller->published.model);
    std::memset(controller->published.model, 0, sizeof controller->published.model);
    std::memcpy(controller->published.model, model, size);
}

BYTE windowsMajorVersion() { return static_cast<BYTE>(GetVersion() & 0xFF); }

// The walk's position: "taking" a port assigns it and moves past it, so a secondary channel is never looked at
// again as a controller of its own. The pairing test looks at the very next port, also when that is port 64: a
// channel pair of the last managed port is still one controller.
BYTE takePort(BYTE* port) { return (*port)++; }

void claimStandardChannels(ControllerRecord* controller, BYTE* port) {
    if (windowsMajorVersion() >= kPairingByKindMajor) {
        controller->primaryPort = takePort(port);
        if (resolveKind(*port) == kKindStandardIde) controller->secondaryPort = takePort(port);
        return;
    }
    // A lone secondary channel: its primary is not a managed port, so the controller has no primary.
    if (portIoAddress(*port) == kLegacySecondaryIoBase) {
        controller->secondaryPort = takePort(port);
        return;
    }
    controller->primaryPort = takePort(port);
    if (resolveKind(*port) == kKindStandardIde && portIoAddress(*port) == kLegacySecondaryIoBase)
        controller->secondaryPort = takePort(port);
}

}  // namespace

DWORD enumerateControllers(DataSet* dataSet) {
    BYTE port = 0;
    BYTE nextIndex = 0;
    while (port < kEnumeratedPorts) {
        DWORD kind = resolveKind(port);
        if (kind == kKindNone) {
            ++port;
            continue;
        }
        ControllerRecord* controller = nullptr;
        DWORD result = createController(&controller);
        if (result != 0) return result;
        controller->kind = kind;
        switch (kind) {
            case kKindStandardIde:
                claimStandardChannels(controller, &port);
                setModel(controller, kModelStandardIde, sizeof kModelStandardIde);
                break;
            case kKindAta100:
                controller->primaryPort = takePort(&port);
                if (resolveKind(port) == kKindAta100) controller->secondaryPort = takePort(&port);
                setModel(controller, kModelAta100, sizeof kModelAta100);
                break;
            case kKindCsmiRaid:
                // Identification failing leaves the defaults; the controller is listed all the same.
                identifyCsmiController(port, controller);
                controller->primaryPort = takePort(&port);
                break;
            case kKindStoragePort:
                controller->primaryPort = takePort(&port);
                setModel(controller, kModelStandardIde, sizeof kModelStandardIde);
                break;
            default:
                // XIDE controllers keep the default model until disk or ATAPI discovery asks their driver.
                controller->primaryPort = takePort(&port);
                break;
        }
        controller->published.controllerIndex = nextIndex++;
        controller->published.condition = kConditionOther;
        dataSet->controllers = insertController(dataSet->controllers, controller);
    }
    return 0;
}
