#include "csmi/csmi_kind.h"

#include "ata/ata_identify_words.h"
#include "csmi/csmi_offsets.h"

namespace {

// The fault record reads the CSMI control code of every miniport request, and an STP pass-through's phy and the
// ATA command of its command FIS.
void decodeMiniportRequest(SimMachine&, const void* in, DWORD inLength, SimFaultRequest* request) {
    const auto* b = static_cast<const uint8_t*>(in);
    if (inLength < kSimCsmiHeaderSize) return;
    request->function = readLe32(b, kSimCsmiHeaderControlCode);
    if (request->function == kSimCsmiStpPassthru && inLength >= kSimCsmiStpSize) {
        request->phy = simCsmiRead8(b, kSimCsmiStpPhyIdentifier);
        request->command = simCsmiRead8(b, kSimCsmiStpCommandFis + kSimFisCommand);
    }
}

// A driver's return code goes in the header; the request itself succeeds.
bool writeMiniportReturnCode(void* out, DWORD outLength, uint32_t returnCode, DWORD* returned) {
    if (out == nullptr || outLength < kSimCsmiHeaderSize) return false;
    writeLe32(static_cast<uint8_t*>(out), kSimCsmiHeaderReturnCode, returnCode);
    *returned = outLength;
    return true;
}

}  // namespace

SimFault simCsmiFailureFault(int port, uint32_t controlCode, const SimCsmiFailure& failure) {
    SimFault fault;
    fault.name = "csmi " + std::to_string(port) + " request " + std::to_string(controlCode);
    fault.device = simUpperPath(simCsmiPortPath(port));
    fault.code = kSimIoctlScsiMiniport;
    fault.function = controlCode;
    fault.windowsError = failure.windowsError;
    if (failure.windowsError == 0) fault.driverReturnCode = failure.csmiReturnCode;
    return fault;
}

// "csmiControllers"; the controller's status and failure changes and the hot-plug and RAID set changes.
void simRegisterCsmiKind(SimDeviceKinds& kinds) {
    simAddCsmiSection(kinds);
    simAddCsmiChanges(kinds);
    simAddCsmiHotPlugChanges(kinds);
    kinds.faultDecoders[kSimIoctlScsiMiniport] = {decodeMiniportRequest, writeMiniportReturnCode};
}
