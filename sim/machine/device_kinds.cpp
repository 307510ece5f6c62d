#include "machine/device_kinds.h"

namespace {

typedef void (*SimKindFn)(SimDeviceKinds& kinds);

// Every kind of the simulator. The order is no order of loading: sections load by name.
const SimKindFn kKinds[] = {simAddScriptSections, simAddFaultRecordKind, simRegisterAtaKind,  simRegisterCaptureKind, simRegisterCsmiKind,
                            simRegisterDriveKind, simRegisterScsiKind, simRegisterXideKind};

}  // namespace

SimDeviceKinds& simDeviceKinds() {
    // Made on first use, even from another file's static initialiser: the kinds add constant entries only and
    // need no other object made first.
    static SimDeviceKinds kinds = [] {
        SimDeviceKinds made;
        for (SimKindFn add : kKinds) add(made);
        return made;
    }();
    return kinds;
}

std::mutex& simDeviceKindsLock() {
    static std::mutex lock;
    return lock;
}
