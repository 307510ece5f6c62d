#include "discovery/csmi_controller_identity.h"

#include <cstdio>
#include <cstring>

#include "device/device_access.h"
#include "platform/csmi_layout.h"
#include "platform/vlmmdisk.h"
#include "platform/vlstrutl.h"

namespace {

const char kModelQx6Port[] = "QX 6-Port SATA RAID Controller";
static_assert(sizeof kModelQx6Port <= sizeof ControllerPublished{}.model);

// The published texts are read by the agent as C strings inside fixed widths, so each must end in a 0 byte inside
// its field, whatever the controller sends:
// - firmwareVersion holds at most 16 characters. Four 16-bit revisions can spell up to 23; the text is cut after
//   its 16th character, keeping the major and minor numbers that matter most, and the 17th byte is the terminator.
// - serialNumber holds at most 80 characters. The configuration's 81-byte szSerialNumber may arrive without a
//   terminator; only its first 80 bytes are taken, up to the first 0 byte, and the 81st byte of the field is 0.
// The text puts the release revision third and the build revision fourth, the order the agent's readers expect.
void setFirmwareVersion(ControllerPublished* published, const BYTE* config) {
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", readLe16(config, kCsmiConfigMajorRevision),
                  readLe16(config, kCsmiConfigMinorRevision), readLe16(config, kCsmiConfigReleaseRevision),
                  readLe16(config, kCsmiConfigBuildRevision));
    constexpr size_t kCharacters = sizeof published->firmwareVersion - 1;
    std::memset(published->firmwareVersion, 0, sizeof published->firmwareVersion);
    std::memcpy(published->firmwareVersion, text, strnlen(text, kCharacters));
}

void setSerialNumber(ControllerPublished* published, const BYTE* config) {
    static_assert(sizeof published->serialNumber == kCsmiConfigSerialNumberSize);
    constexpr size_t kCharacters = sizeof published->serialNumber - 1;
    const BYTE* source = config + kCsmiConfigSerialNumber;
    size_t length = 0;
    while (length < kCharacters && source[length] != 0) ++length;
    std::memset(published->serialNumber, 0, sizeof published->serialNumber);
    std::memcpy(published->serialNumber, source, length);
}

}  // namespace

DWORD identifyCsmiController(DWORD port, ControllerRecord* controller) {
    DWORD result = openCsmi(port, kPhyControllerOwn, &controller->controllerHandle);
    if (result != 0) return result;

    // Zeroed so that a driver answering with fewer bytes than the configuration's size leaves zeros, not stack.
    BYTE config[kCsmiConfigSize] = {};
    result = CsmiSasGetControllerConfig(csmiHandle(controller->controllerHandle), config);
    if (result != 0) return result;

    ControllerPublished* published = &controller->published;
    // pciSlot keeps its unknown value unless the support library knows the function's slot.
    if (csmiRead8(config, kCsmiConfigIoBusType) == kCsmiBusTypePci) {
        DWORD slot = published->pciSlot;
        getPciIdeSlot(csmiRead8(config, kCsmiConfigPciBus), csmiRead8(config, kCsmiConfigPciDevice),
                      csmiRead8(config, kCsmiConfigPciFunction), &slot);
        published->pciSlot = slot;
    }
    if (readLe32(config, kCsmiConfigBoardId) == kCsmiBoardQx6Port) {
        std::memset(published->model, 0, sizeof published->model);
        std::memcpy(published->model, kModelQx6Port, sizeof kModelQx6Port);
    }
    setFirmwareVersion(published, config);
    setSerialNumber(published, config);
    return 0;
}
