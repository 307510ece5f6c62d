#include "capture_allow_list.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "device/ata_pass_through_layout.h"
#include "device/ata_transport.h"
#include "device/device_codes.h"
#include "device/device_handle.h"
#include "device/fis_layout.h"
#include "device/inquiry_layout.h"
#include "device/read_log_ext.h"
#include "device/smart_layout.h"
#include "device/storage_query_layout.h"
#include "device/xide_layout.h"
#include "discovery/csmi_logical_drives.h"
#include "discovery/option_rom.h"
#include "health/wear_log.h"
#include "platform/byte_order.h"
#include "platform/csmi_layout.h"

namespace {

constexpr CaptureArea kIn = CaptureArea::Request;
constexpr CaptureArea kData = CaptureArea::XideData;
constexpr uint32_t kByte = 0xFFu, kWord = 0xFFFFu, kDword = 0xFFFFFFFFu;

// A field that holds one value, or one of two.
constexpr CaptureFieldRule is8(const char* name, uint32_t offset, uint32_t value, CaptureArea area = kIn) {
    return {name, area, offset, 1, kByte, value, value};
}
constexpr CaptureFieldRule either8(const char* name, uint32_t offset, uint32_t a, uint32_t b, CaptureArea area = kIn) {
    return {name, area, offset, 1, kByte, a, b};
}
constexpr CaptureFieldRule is16(const char* name, uint32_t offset, uint32_t value, CaptureArea area = kIn) {
    return {name, area, offset, 2, kWord, value, value};
}
constexpr CaptureFieldRule is32(const char* name, uint32_t offset, uint32_t value, CaptureArea area = kIn) {
    return {name, area, offset, 4, kDword, value, value};
}
// A number the sub-service counts up (a device, a set index): below a power of two.
constexpr CaptureFieldRule below(const char* name, uint32_t offset, uint8_t width, uint32_t limit,
                                 CaptureArea area = kIn) {
    return {name, area, offset, width, (width == 4 ? kDword : width == 2 ? kWord : kByte) & ~(limit - 1), 0, 0};
}

// The SMART requests' registers (SENDCMDINPARAMS): everything but the drive number, which is the disk's target.
#define SMART_REGISTERS(bufferSize, features, cylLow, cylHigh, command)                                           \
    is32("buffer size", kSmartInBufferSize, bufferSize), is8("features", kSmartInFeatures, features),            \
        is8("sector count", kSmartInSectorCount, 0), is8("sector number", kSmartInSectorNumber, 0),              \
        is8("cylinder low", kSmartInCylLow, cylLow), is8("cylinder high", kSmartInCylHigh, cylHigh),             \
        either8("drive/head", kSmartInDriveHead, kDriveHeadDevice0, kDriveHeadDevice1),                          \
        is8("ATA command", kSmartInCommand, command), is8("reserved byte 11", 11, 0),                            \
        is16("reserved bytes 13-14", 13, 0), is8("reserved byte 15", 15, 0), is32("reserved dword 0", 16, 0),    \
        is32("reserved dword 1", 20, 0), is32("reserved dword 2", 24, 0), is32("reserved dword 3", 28, 0),       \
        is8("data byte", 32, 0)
constexpr size_t kSmartFields = 16;

// READ LOG EXT of one page (ATA_PASS_THROUGH_EX), as buildReadLogExt makes it.
#define READ_LOG_EXT(log)                                                                                          \
    is16("structure length", kAtaPtLength, kAtaPtSize),                                                           \
        is16("ATA flags", kAtaPtFlags, kAtaFlagsDataIn | kAtaFlags48BitCommand),                                  \
        is32("path, target and LUN", kAtaPtPathId, 0), is32("data transfer length", kAtaPtDataTransferLength,    \
                                                            kLogPageSize),                                        \
        is32("time-out", kAtaPtTimeOutValue, kReadLogExtTimeoutSeconds), is32("reserved", kAtaPtReservedAsUlong, 0), \
        is32("data buffer offset", kAtaPtDataBufferOffset, kAtaPtSize),                                           \
        is32("data buffer offset, high half", kAtaPtDataBufferOffset + 4, 0),                                     \
        is32("previous task file, bytes 0-3", kAtaPtPreviousTaskFile, 0),                                         \
        is32("previous task file, bytes 4-7", kAtaPtPreviousTaskFile + 4, 0),                                     \
        is8("features", kAtaPtCurrentTaskFile + kAtaTaskFeatures, 0),                                             \
        is8("sector count", kAtaPtCurrentTaskFile + kAtaTaskSectorCount, 1),                                      \
        is8("log address", kAtaPtCurrentTaskFile + kAtaTaskLbaLow, log),                                          \
        is8("LBA mid", kAtaPtCurrentTaskFile + kAtaTaskLbaMid, 0),                                                \
        is8("LBA high", kAtaPtCurrentTaskFile + kAtaTaskLbaHigh, 0),                                              \
        is8("device", kAtaPtCurrentTaskFile + kAtaTaskDevice, 0),                                                 \
        is8("ATA command", kAtaPtCurrentTaskFile + kAtaTaskCommand, kAtaCommandReadLogExt),                       \
        is8("reserved register", kAtaPtCurrentTaskFile + kAtaTaskReserved, 0)
constexpr size_t kReadLogExtFields = 18;

// The STP pass-through's addressing and register FIS (a host-to-device command FIS, PM port 0, no control), as
// buildStpCommand makes it; the phy is the disk's. Of the two commands it carries only IDENTIFY DEVICE is ever
// sent: disks behind a CSMI controller are never polled for SMART status (their logical drive's state is theirs),
// so SMART RETURN STATUS through STP has no row.
constexpr uint32_t kFis = kCsmiStpCommandFis;
#define STP_COMMAND(command, features, lbaMid, lbaHigh, deviceA, deviceB, dataLength)                             \
    is8("port identifier", kCsmiStpPortIdentifier, 0xFF), is8("connection rate", kCsmiStpConnectionRate, 0),     \
        is8("reserved byte 31", 31, 0), is32("SAS address, bytes 0-3", kCsmiStpDestinationSasAddress, 0),        \
        is32("SAS address, bytes 4-7", kCsmiStpDestinationSasAddress + 4, 0), is32("reserved dword 40", 40, 0),  \
        is8("FIS type", kFis + kFisType, kFisTypeRegisterHostToDevice),                                           \
        is8("FIS command bit and PM port", kFis + kFisFlags, kFisCommandBit),                                     \
        is8("ATA command", kFis + kFisCommand, command), is8("features", kFis + kFisFeatures, features),          \
        is8("LBA low", kFis + kFisLbaLow, 0), is8("LBA mid", kFis + kFisLbaMid, lbaMid),                          \
        is8("LBA high", kFis + kFisLbaHigh, lbaHigh), either8("device", kFis + kFisDevice, deviceA, deviceB),     \
        is32("FIS bytes 8-11 (LBA and features, high)", kFis + 8, 0),                                             \
        is32("FIS bytes 12-15 (count and control)", kFis + kFisSectorCount, 0),                                   \
        is32("FIS bytes 16-19", kFis + 16, 0), is32("protocol flags", kCsmiStpFlags, kCsmiStpFlagRead | kCsmiStpFlagPio), \
        is32("data length", kCsmiStpDataLength, dataLength)
constexpr size_t kStpFields = 19;

// The XIDE structure (SCSI_PASS_THROUGH_DIRECT with the vendor operation), as xideRequest makes it, and the
// signature and function at the head of its data buffer; the SCSI address is the disk's.
#define XIDE_REQUEST(function, size)                                                                               \
    is16("structure length", offsetof(XideScsiPassThroughDirect, Length), kXidePassThroughLength),                \
        is8("SCSI status", offsetof(XideScsiPassThroughDirect, ScsiStatus), 0),                                   \
        is8("CDB length", offsetof(XideScsiPassThroughDirect, CdbLength), kXideCdbLength),                        \
        is8("sense length", offsetof(XideScsiPassThroughDirect, SenseInfoLength), 0),                             \
        is8("direction", offsetof(XideScsiPassThroughDirect, DataIn), kXideDataIn),                               \
        is32("data transfer length", offsetof(XideScsiPassThroughDirect, DataTransferLength), size),              \
        is32("time-out", offsetof(XideScsiPassThroughDirect, TimeOutValue), kXideTimeOutSeconds),                 \
        is32("sense offset", offsetof(XideScsiPassThroughDirect, SenseInfoOffset), 0),                            \
        is32("CDB bytes 0-3", offsetof(XideScsiPassThroughDirect, Cdb), kXideCdbOperation),                       \
        is32("CDB bytes 4-7", offsetof(XideScsiPassThroughDirect, Cdb) + 4, 0),                                   \
        is32("CDB bytes 8-11", offsetof(XideScsiPassThroughDirect, Cdb) + 8, 0),                                  \
        is32("CDB bytes 12-15", offsetof(XideScsiPassThroughDirect, Cdb) + 12, 0),                                \
        is32("signature, bytes 0-3", kXideSignatureOffset, 0x44495824u, kData) /* "$XID" */,                      \
        {"signature, bytes 4-6", kData, kXideSignatureOffset + 4, 4, 0x00FFFFFFu, 0x00002445u, 0x00002445u}       \
        /* "E$" and its NUL */,                                                                                    \
        is32("XIDE function", kXideFunctionOffset, function, kData)
constexpr size_t kXideFields = 15;

// A CSMI query: its header is checked by the row's signature and code; the body is the driver's to fill.
#define CSMI_QUERY(code, name, size) \
    {CaptureCall::DeviceIoControl, kIoctlScsiMiniport, "IOCTL_SCSI_MINIPORT", name, size, 0, 0, 0, true, \
     csmiSignatureFor(code), code, 0, {}}

const CaptureAllowed kAllowList[] = {
    {CaptureCall::DeviceIoControl, kIoctlStorageQueryProperty, "IOCTL_STORAGE_QUERY_PROPERTY",
     "the adapter descriptor, as a standard query", kStorageQueryBufferSize, 0, 0, 0, true, nullptr, 0, 8,
     {is32("property", kStorageQueryPropertyId, kStorageAdapterProperty),
      is32("query type", kStorageQueryType, kPropertyStandardQuery), is32("parameters, bytes 8-11", 8, 0),
      is32("parameters, bytes 12-15", 12, 0), is32("parameters, bytes 16-19", 16, 0),
      is32("parameters, bytes 20-23", 20, 0), is32("parameters, bytes 24-27", 24, 0),
      is32("parameters, bytes 28-31", 28, 0)}},
    {CaptureCall::DeviceIoControl, kIoctlSmartRcvDriveData, "SMART_RCV_DRIVE_DATA", "IDENTIFY DEVICE", kSmartInSize,
     0, 0, kSmartIdentifyOutSize, false, nullptr, 0, kSmartFields,
     {SMART_REGISTERS(kSmartIdentifyDataSize, 0, 0, 0, kAtaCommandIdentifyDevice)}},
    {CaptureCall::DeviceIoControl, kIoctlSmartSendDriveCommand, "SMART_SEND_DRIVE_COMMAND", "SMART RETURN STATUS",
     kSmartInSize, 0, 0, kSmartStatusOutSize, false, nullptr, 0, kSmartFields,
     {SMART_REGISTERS(kSmartStatusDataSize, kAtaSmartReturnStatus, kSmartCylLow, kSmartCylHigh, kAtaCommandSmart)}},
    {CaptureCall::DeviceIoControl, kIoctlAtaPassThrough, "IOCTL_ATA_PASS_THROUGH",
     "READ LOG EXT of the log directory (0x00), one page, data in", kReadLogExtInLength, 0, 0,
     kReadLogExtRequestSize, false, nullptr, 0, kReadLogExtFields, {READ_LOG_EXT(kLogAddressDirectory)}},
    {CaptureCall::DeviceIoControl, kIoctlAtaPassThrough, "IOCTL_ATA_PASS_THROUGH",
     "READ LOG EXT of the wear log (0xB6), one page, data in", kReadLogExtInLength, 0, 0, kReadLogExtRequestSize,
     false, nullptr, 0, kReadLogExtFields, {READ_LOG_EXT(kLogAddressWear)}},
    {CaptureCall::DeviceIoControl, kIoctlScsiGetAddress, "IOCTL_SCSI_GET_ADDRESS", "the drive's SCSI address", 0, 0,
     0, sizeof(ScsiAddress), false, nullptr, 0, 0, {}},
    {CaptureCall::NtDeviceIoControlFile, kIoctlScsiGetInquiryData, "IOCTL_SCSI_GET_INQUIRY_DATA",
     "the port's inquiry data", kInquiryBufferSize, 0, 0, 0, true, nullptr, 0, 0, {}},
    CSMI_QUERY(kCsmiGetDriverInfo, "CSMI driver info", kCsmiDriverInfoSize),
    CSMI_QUERY(kCsmiGetCntlrConfig, "CSMI controller configuration", kCsmiConfigSize),
    CSMI_QUERY(kCsmiGetCntlrStatus, "CSMI controller status", kCsmiStatusBufferSize),
    CSMI_QUERY(kCsmiGetRaidInfo, "CSMI RAID info", kCsmiRaidInfoSize),
    {CaptureCall::DeviceIoControl, kIoctlScsiMiniport, "IOCTL_SCSI_MINIPORT",
     "CSMI RAID configuration of one set, sized for the drives a set may have", kCsmiRaidConfigDrives,
     kCsmiRaidDriveSize, kCsmiRaidDrivesRoom, 0, true, csmiSignatureFor(kCsmiGetRaidConfig), kCsmiGetRaidConfig, 1,
     {below("RAID set index", kCsmiRaidConfigRaidSetIndex, 4, kCsmiRaidSetIndexes)}},
    CSMI_QUERY(kCsmiGetPhyInfo, "CSMI phy info", kCsmiPhyInfoSize),
    {CaptureCall::DeviceIoControl, kIoctlScsiMiniport, "IOCTL_SCSI_MINIPORT",
     "CSMI STP pass-through of IDENTIFY DEVICE, PIO data in", kCsmiStpSize + kIdentifySize, 0, 0, 0, true,
     csmiSignatureFor(kCsmiStpPassthru), kCsmiStpPassthru, kStpFields,
     {STP_COMMAND(kAtaCommandIdentifyDevice, 0, 0, 0, 0, 0, kIdentifySize)}},
    {CaptureCall::DeviceIoControl, kIoctlScsiPassThroughDirect, "IOCTL_SCSI_PASS_THROUGH_DIRECT",
     "XIDE function 1: one logical drive", sizeof(XideScsiPassThroughDirect), 0, 0,
     sizeof(XideScsiPassThroughDirect), false, nullptr, 0, kXideFields + 1,
     {XIDE_REQUEST(kXideFunctionLogicalDrive, kXideLogicalDriveSize),
      below("logical drive index", kXideDriveIndex, 4, 256, kData)}},
    {CaptureCall::DeviceIoControl, kIoctlScsiPassThroughDirect, "IOCTL_SCSI_PASS_THROUGH_DIRECT",
     "XIDE function 17: the controller", sizeof(XideScsiPassThroughDirect), 0, 0, sizeof(XideScsiPassThroughDirect),
     false, nullptr, 0, kXideFields + 1,
     {XIDE_REQUEST(kXideFunctionControllerInfo, kXideControllerInfoSize),
      is32("status", kXideInfoStatus, kXideInfoStatusAsked, kData)}},
    {CaptureCall::DeviceIoControl, kIoctlScsiPassThroughDirect, "IOCTL_SCSI_PASS_THROUGH_DIRECT",
     "XIDE function 18: the spare list", sizeof(XideScsiPassThroughDirect), 0, 0, sizeof(XideScsiPassThroughDirect),
     false, nullptr, 0, kXideFields + 1,
     {XIDE_REQUEST(kXideFunctionSpareList, kXideSpareListSize),
      is32("request", kXideSpareRequest, kXideSpareRequestValue, kData)}},
    {CaptureCall::DeviceIoControl, kIoctlScsiPassThroughDirect, "IOCTL_SCSI_PASS_THROUGH_DIRECT",
     "XIDE function 21: SMART RETURN STATUS of a member disk", sizeof(XideScsiPassThroughDirect), 0, 0,
     sizeof(XideScsiPassThroughDirect), false, nullptr, 0, kXideFields + 3,
     {XIDE_REQUEST(kXideFunctionSmartStatus, kXideSmartStatusSize),
      below("member device", kXideSmartDevice, 1, 4, kData),
      is8("SMART sub-command", kXideSmartVerdict, kAtaSmartReturnStatus, kData),
      is16("bytes 30-31", kXideSmartVerdict + 1, 0, kData)}},
    {CaptureCall::DeviceIoControl, kIoctlScsiPassThroughDirect, "IOCTL_SCSI_PASS_THROUGH_DIRECT",
     "XIDE function 23: IDENTIFY DEVICE of a member disk", sizeof(XideScsiPassThroughDirect), 0, 0,
     sizeof(XideScsiPassThroughDirect), false, nullptr, 0, kXideFields + 9,
     {XIDE_REQUEST(kXideFunctionIdentify, kXideIdentifySize),
      below("member device", kXideIdentifyDevice, 1, 4, kData),
      is32("data length", kXideIdentifyDataLength, kXideIdentifyDataSize, kData),
      is8("sector count", kXideIdentifySectorCount, 1, kData),
      is8("sector number", kXideIdentifySectorNumber, 1, kData),
      is16("registers, bytes 38-39", 38, 0, kData),
      either8("drive/head", kXideIdentifyDriveHead, kDriveHeadDevice0, kDriveHeadDevice1, kData),
      is8("ATA command", kXideIdentifyCommand, kAtaCommandIdentifyDevice, kData),
      is8("terminator", kXideIdentifyTerminator, kXideIdentifyTerminatorValue, kData),
      is16("bytes 55-56", kXideIdentifyTerminator + 1, 0, kData)}},
};

static_assert(kSmartFields <= kCaptureMaxFields && kReadLogExtFields <= kCaptureMaxFields &&
              kStpFields <= kCaptureMaxFields && kXideFields + 9 <= kCaptureMaxFields);

std::string allowHex(uint32_t value, uint8_t width) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", int(width * 2), static_cast<unsigned>(value));
    return text;
}

bool allowRefuse(std::string* refusal, const std::string& why) {
    if (refusal) *refusal = why;
    return false;
}

// The field's value, or false when the area is too short to hold it.
bool allowFieldValue(const CaptureFieldRule& f, const uint8_t* request, DWORD requestLength, const uint8_t* data,
                     DWORD dataLength, uint32_t* value) {
    const uint8_t* area = f.area == kIn ? request : data;
    DWORD length = f.area == kIn ? requestLength : dataLength;
    if (!area || f.offset > length || f.width > length - f.offset) return false;
    uint32_t v = 0;
    for (unsigned i = 0; i < f.width; ++i) v |= uint32_t(area[f.offset + i]) << (8 * i);
    *value = v;
    return true;
}

bool allowLengthFits(const CaptureAllowed& row, DWORD inLength) {
    if (inLength < row.inLength) return false;
    if (!row.inStep) return inLength == row.inLength;
    DWORD extra = inLength - row.inLength;
    return extra % row.inStep == 0 && extra / row.inStep <= row.inSteps;
}

// How far the request agrees with the row: the number of checks passed before the first that fails, and what
// failed; SIZE_MAX when it agrees throughout.
size_t allowAgreement(const CaptureAllowed& row, const uint8_t* in, DWORD inLength, DWORD outLength,
                      std::string* why) {
    size_t passed = 0;
    if (!allowLengthFits(row, inLength)) {
        *why = "input length " + std::to_string(inLength) + ", the sub-service sends " + std::to_string(row.inLength) +
               (row.inStep ? " and more in steps of " + std::to_string(row.inStep) : "");
        return passed;
    }
    ++passed;
    DWORD expectedOut = row.outIsIn ? inLength : row.outLength;
    if (outLength != expectedOut) {
        *why = "output length " + std::to_string(outLength) + ", the sub-service asks " + std::to_string(expectedOut);
        return passed;
    }
    ++passed;
    if (row.inLength && !in) {
        *why = "no input buffer";
        return passed;
    }
    if (row.signature) {
        if (readLe32(in, kCsmiHeaderHeaderLength) != kCsmiHeaderSize) {
            *why = "header length " + std::to_string(readLe32(in, kCsmiHeaderHeaderLength));
            return passed;
        }
        ++passed;
        if (readLe32(in, kCsmiHeaderControlCode) != row.csmiCode) {
            *why = "CSMI control code " + std::to_string(readLe32(in, kCsmiHeaderControlCode)) +
                   ", the sub-service sends " + std::to_string(row.csmiCode);
            return passed;
        }
        passed += 2;
        if (std::memcmp(in + kCsmiHeaderSignature, row.signature, kCsmiSignatureSize) != 0) {
            *why = "CSMI control code " + std::to_string(row.csmiCode) + " under another signature than " +
                   row.signature;
            return passed;
        }
        ++passed;
        if (readLe32(in, kCsmiHeaderTimeout) != kCsmiTimeoutSeconds ||
            readLe32(in, kCsmiHeaderReturnCode) != kCsmiStatusSuccess ||
            readLe32(in, kCsmiHeaderLength) != inLength - kCsmiHeaderSize) {
            *why = "a CSMI header with another time-out, return code or length";
            return passed;
        }
        ++passed;
    }
    // The XIDE data buffer is the structure's to name: read only once the structure's own fields hold.
    const uint8_t* data = nullptr;
    DWORD dataLength = 0;
    for (size_t i = 0; i < row.fieldCount; ++i) {
        const CaptureFieldRule& f = row.fields[i];
        if (f.area == kData && !data) {
            XideScsiPassThroughDirect request;
            std::memcpy(&request, in, sizeof request);
            if (!request.DataBuffer) {
                *why = "no data buffer";
                return passed;
            }
            data = static_cast<const uint8_t*>(request.DataBuffer);
            dataLength = request.DataTransferLength;
        }
        uint32_t value = 0;
        if (!allowFieldValue(f, in, inLength, data, dataLength, &value)) {
            *why = std::string(f.name) + " outside the buffer";
            return passed;
        }
        if ((value & f.mask) != f.value && (value & f.mask) != f.other) {
            *why = std::string(f.name) + " " + allowHex(value, f.width) + ", the sub-service sends " +
                   (f.mask != (f.width == 4 ? kDword : f.width == 2 ? kWord : kByte)
                        ? "below " + allowHex((f.mask ^ (f.width == 4 ? kDword : f.width == 2 ? kWord : kByte)) + 1,
                                              f.width)
                        : allowHex(f.value, f.width) + (f.other != f.value ? " or " + allowHex(f.other, f.width) : ""));
            return passed;
        }
        ++passed;
    }
    return SIZE_MAX;
}

const char* allowCallName(CaptureCall call) {
    return call == CaptureCall::DeviceIoControl ? "DeviceIoControl" : "NtDeviceIoControlFile";
}

}  // namespace

const CaptureAllowed* captureAllowList(size_t* count) {
    *count = sizeof kAllowList / sizeof kAllowList[0];
    return kAllowList;
}

bool captureRequestAllowed(CaptureCall call, DWORD code, const void* in, DWORD inLength, DWORD outLength,
                           std::string* refusal, const CaptureAllowed** matched) {
    const uint8_t* bytes = static_cast<const uint8_t*>(in);
    if (!bytes) inLength = 0;
    const CaptureAllowed* closest = nullptr;
    size_t closestAgreement = 0;
    std::string closestWhy;
    bool otherCall = false;
    for (const CaptureAllowed& row : kAllowList) {
        if (row.code != code) continue;
        if (row.call != call) {
            otherCall = true;
            continue;
        }
        std::string why;
        size_t agreement = allowAgreement(row, bytes, inLength, outLength, &why);
        if (agreement == SIZE_MAX) {
            if (matched) *matched = &row;
            return true;
        }
        if (!closest || agreement > closestAgreement) {
            closest = &row;
            closestAgreement = agreement;
            closestWhy = why;
        }
    }
    if (closest) return allowRefuse(refusal, std::string(closest->name) + " " + closest->kind + ": " + closestWhy);
    if (otherCall) return allowRefuse(refusal, captureCodeName(code) + " through " + allowCallName(call));
    return allowRefuse(refusal, "control code " + captureCodeName(code));
}

bool captureOpenAllowed(const char* path, DWORD disposition, DWORD flags, HANDLE templateFile,
                        std::string* refusal) {
    if (!path) return allowRefuse(refusal, "an open without a path");
    std::string text(path);
    auto decimalFrom = [&](size_t at, size_t* end) {
        size_t i = at;
        while (i < text.size() && i - at < 3 && text[i] >= '0' && text[i] <= '9') ++i;
        *end = i;
        return i > at;
    };
    auto startsWith = [&](const char* prefix) {
        size_t n = std::strlen(prefix);
        if (text.size() < n) return false;
        for (size_t i = 0; i < n; ++i) {
            char c = text[i];
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            if (c != prefix[i]) return false;
        }
        return true;
    };
    bool known = false;
    size_t end = 0;
    if (startsWith("\\\\.\\PHYSICALDRIVE"))
        known = decimalFrom(17, &end) && end == text.size();
    else if (startsWith("\\\\.\\SCSI"))
        known = decimalFrom(8, &end) && end + 1 == text.size() && text[end] == ':';
    if (!known) return allowRefuse(refusal, "CreateFileA of " + text);
    if (disposition != OPEN_EXISTING || flags != 0 || templateFile != nullptr)
        return allowRefuse(refusal, "CreateFileA of " + text + " with disposition " + std::to_string(disposition) +
                                        ", flags " + allowHex(flags, 4));
    return true;
}

bool captureMemoryReadAllowed(DWORD address, DWORD length, std::string* refusal) {
    if (address < kRomAreaStart || address >= kRomAreaEnd || (address - kRomAreaStart) % kRomStep != 0 ||
        length != kRomWindowSize)
        return allowRefuse(refusal, "ReadPhysMem of " + std::to_string(length) + " bytes at " + allowHex(address, 4));
    return true;
}

std::string captureAllowListMarkdown() {
    std::string text;
    text += "Opens (`CreateFileA`): `\\\\.\\PhysicalDriveN` and `\\\\.\\ScsiN:` (N decimal, at most three digits, any "
            "case), as an existing device (`OPEN_EXISTING`, no flags, no template); every other path and every other "
            "spelling of a device path is refused.\n\n";
    text += "Reads of physical memory (`ReadPhysMem`): " + allowHex(kRomWindowSize, 4) + " bytes at an address from " +
            allowHex(kRomAreaStart, 4) + " below " + allowHex(kRomAreaEnd, 4) + " on a step of " +
            allowHex(kRomStep, 4) + ": the option-ROM windows the sub-service scans.\n\n";
    text += "Requests, one row per kind; every request must match one row whole:\n\n";
    text += "| control code | sent with | kind | bytes in / out | fields, each as the sub-service sets it |\n";
    text += "| --- | --- | --- | --- | --- |\n";
    for (const CaptureAllowed& row : kAllowList) {
        std::string in = std::to_string(row.inLength);
        if (row.inStep) in += " + k x " + std::to_string(row.inStep) + " (k up to " + std::to_string(row.inSteps) + ")";
        std::string out = row.outIsIn ? std::string("the same") : std::to_string(row.outLength);
        std::string fields;
        if (row.signature)
            fields += std::string("CSMI header: length 28, signature ") + row.signature + ", time-out " +
                      std::to_string(kCsmiTimeoutSeconds) + " s, control code " + std::to_string(row.csmiCode) +
                      ", return code 0, length the buffer's less 28";
        for (size_t i = 0; i < row.fieldCount; ++i) {
            const CaptureFieldRule& f = row.fields[i];
            uint32_t whole = f.width == 4 ? kDword : f.width == 2 ? kWord : kByte;
            std::string value;
            if (f.mask != whole && f.value == 0 && f.other == 0 && ((~f.mask & whole) & ((~f.mask & whole) + 1)) == 0)
                value = "below " + std::to_string((~f.mask & whole) + 1);
            else if (f.mask != whole)
                value = allowHex(f.value, f.width) + " in the bits " + allowHex(f.mask, f.width);
            else
                value = allowHex(f.value, f.width) + (f.other != f.value ? " or " + allowHex(f.other, f.width) : "");
            fields += std::string(fields.empty() ? "" : "; ") + f.name + " (" +
                      (f.area == kData ? "data buffer " : "") + "offset " + std::to_string(f.offset) + ") " + value;
        }
        if (fields.empty()) fields = "none: the request carries no input the driver acts on";
        text += std::string("| `") + row.name + "` | " + allowCallName(row.call) + " | " + row.kind + " | " + in +
                " / " + out + " | " + fields + " |\n";
    }
    return text;
}
