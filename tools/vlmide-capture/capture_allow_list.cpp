#include "capture_allow_list.h"

#include <cstdio>
#include <cstring>

#include "device/ata_pass_through_layout.h"
#include "device/device_codes.h"
#include "device/read_log_ext.h"
#include "device/smart_layout.h"
#include "device/storage_query_layout.h"
#include "device/fis_layout.h"
#include "device/xide_layout.h"
#include "health/wear_log.h"
#include "platform/byte_order.h"
#include "platform/csmi_layout.h"

namespace {

std::string hexByte(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    return text;
}

bool refuse(std::string* refusal, const std::string& why) {
    if (refusal) *refusal = why;
    return false;
}

bool anything(const uint8_t*, DWORD, std::string*) { return true; }

// The storage query asks for the adapter's descriptor, and only as a standard query.
bool storageQuery(const uint8_t* in, DWORD inLength, std::string* refusal) {
    if (inLength < kStorageQueryType + 4) return refuse(refusal, "a storage query shorter than its query");
    DWORD property = readLe32(in, kStorageQueryPropertyId);
    DWORD type = readLe32(in, kStorageQueryType);
    if (property != kStorageAdapterProperty || type != kPropertyStandardQuery)
        return refuse(refusal,
                      "a storage query of property " + std::to_string(property) + " type " + std::to_string(type));
    return true;
}

// SMART_RCV_DRIVE_DATA carries IDENTIFY DEVICE, nothing else.
bool smartReceive(const uint8_t* in, DWORD inLength, std::string* refusal) {
    if (inLength < kSmartInSize) return refuse(refusal, "a SMART request shorter than its registers");
    if (in[kSmartInCommand] != kAtaCommandIdentifyDevice)
        return refuse(refusal, "SMART_RCV_DRIVE_DATA command " + hexByte(in[kSmartInCommand]));
    return true;
}

// SMART_SEND_DRIVE_COMMAND carries SMART RETURN STATUS, nothing else: no other SMART feature, no other command.
bool smartSend(const uint8_t* in, DWORD inLength, std::string* refusal) {
    if (inLength < kSmartInSize) return refuse(refusal, "a SMART request shorter than its registers");
    if (in[kSmartInCommand] != kAtaCommandSmart || in[kSmartInFeatures] != kAtaSmartReturnStatus)
        return refuse(refusal, "SMART_SEND_DRIVE_COMMAND command " + hexByte(in[kSmartInCommand]) + " feature " +
                                   hexByte(in[kSmartInFeatures]));
    return true;
}

// The ATA pass-through reads one page of the log directory or of the wear log, data in only.
bool ataPassThrough(const uint8_t* in, DWORD inLength, std::string* refusal) {
    if (inLength < kAtaPtSize) return refuse(refusal, "an ATA pass-through shorter than its header");
    const uint8_t* task = in + kAtaPtCurrentTaskFile;
    WORD flags = readLe16(in, kAtaPtFlags);
    if (task[kAtaTaskCommand] != kAtaCommandReadLogExt)
        return refuse(refusal, "IOCTL_ATA_PASS_THROUGH command " + hexByte(task[kAtaTaskCommand]));
    if ((flags & kAtaFlagsDataOut) || !(flags & kAtaFlagsDataIn))
        return refuse(refusal, "IOCTL_ATA_PASS_THROUGH READ LOG EXT with flags " + hexByte(flags));
    BYTE log = task[kAtaTaskLbaLow];
    if (log != kLogAddressDirectory && log != kLogAddressWear)
        return refuse(refusal, "IOCTL_ATA_PASS_THROUGH READ LOG EXT of log " + hexByte(log));
    return true;
}

// CSMI queries under their own signatures; of the pass-throughs, IDENTIFY DEVICE and SMART RETURN STATUS read from
// the disk.
bool csmiQuery(const uint8_t* in, DWORD inLength, std::string* refusal) {
    if (inLength < kCsmiHeaderSize) return refuse(refusal, "a miniport request shorter than its header");
    DWORD code = readLe32(in, kCsmiHeaderControlCode);
    const char* signature = csmiSignatureFor(code);
    if (!signature || std::memcmp(in + kCsmiHeaderSignature, signature, kCsmiSignatureSize) != 0)
        return refuse(refusal, "IOCTL_SCSI_MINIPORT control code " + std::to_string(code) + " under another signature");
    switch (code) {
        case kCsmiGetDriverInfo:
        case kCsmiGetCntlrConfig:
        case kCsmiGetCntlrStatus:
        case kCsmiGetRaidInfo:
        case kCsmiGetRaidConfig:
        case kCsmiGetPhyInfo: return true;
        case kCsmiStpPassthru: {
            if (inLength < kCsmiStpSize) return refuse(refusal, "a CSMI STP pass-through shorter than its header");
            DWORD flags = readLe32(in, kCsmiStpFlags);
            const uint8_t* fis = in + kCsmiStpCommandFis;
            bool identify = fis[kFisCommand] == kAtaCommandIdentifyDevice;
            bool status = fis[kFisCommand] == kAtaCommandSmart && fis[kFisFeatures] == kAtaSmartReturnStatus;
            if (flags & kCsmiStpFlagWrite)
                return refuse(refusal, "CSMI STP pass-through writing data (flags " + hexByte(flags) + ")");
            if (!identify && !status)
                return refuse(refusal, "CSMI STP pass-through command " + hexByte(fis[kFisCommand]) + " feature " +
                                           hexByte(fis[kFisFeatures]));
            return true;
        }
        default: return refuse(refusal, "CSMI control code " + std::to_string(code));
    }
}

// The XIDE request: the vendor operation in the CDB, the signature and one of the five query functions in the
// data buffer it points at.
bool xideQuery(const uint8_t* in, DWORD inLength, std::string* refusal) {
    if (inLength < sizeof(XideScsiPassThroughDirect))
        return refuse(refusal, "a SCSI pass-through shorter than its structure");
    XideScsiPassThroughDirect request;
    std::memcpy(&request, in, sizeof request);
    if (request.Cdb[0] != kXideCdbOperation || request.DataIn != kXideDataIn)
        return refuse(refusal, "IOCTL_SCSI_PASS_THROUGH_DIRECT operation " + hexByte(request.Cdb[0]));
    if (!request.DataBuffer || request.DataTransferLength < kXideFieldsOffset)
        return refuse(refusal, "an XIDE request without its buffer");
    const uint8_t* data = static_cast<const uint8_t*>(request.DataBuffer);
    if (std::memcmp(data + kXideSignatureOffset, kXideSignature, kXideSignatureSize) != 0)
        return refuse(refusal, "IOCTL_SCSI_PASS_THROUGH_DIRECT without the XIDE signature");
    DWORD function = readLe32(data, kXideFunctionOffset);
    switch (function) {
        case kXideFunctionIdentify:
        case kXideFunctionSmartStatus:
        case kXideFunctionControllerInfo:
        case kXideFunctionSpareList:
        case kXideFunctionLogicalDrive: return true;
        default: return refuse(refusal, "XIDE function " + std::to_string(function));
    }
}

const CaptureAllowed kAllowList[] = {
    {CaptureCall::DeviceIoControl, kIoctlStorageQueryProperty, "IOCTL_STORAGE_QUERY_PROPERTY",
     "the adapter descriptor, standard query", storageQuery},
    {CaptureCall::DeviceIoControl, kIoctlSmartRcvDriveData, "SMART_RCV_DRIVE_DATA", "IDENTIFY DEVICE", smartReceive},
    {CaptureCall::DeviceIoControl, kIoctlSmartSendDriveCommand, "SMART_SEND_DRIVE_COMMAND", "SMART RETURN STATUS",
     smartSend},
    {CaptureCall::DeviceIoControl, kIoctlAtaPassThrough, "IOCTL_ATA_PASS_THROUGH",
     "READ LOG EXT of the log directory (0x00) and the wear log (0xB6), data in", ataPassThrough},
    {CaptureCall::DeviceIoControl, kIoctlScsiGetAddress, "IOCTL_SCSI_GET_ADDRESS", "the drive's SCSI address",
     anything},
    {CaptureCall::NtDeviceIoControlFile, kIoctlScsiGetInquiryData, "IOCTL_SCSI_GET_INQUIRY_DATA",
     "the port's inquiry data", anything},
    {CaptureCall::DeviceIoControl, kIoctlScsiMiniport, "IOCTL_SCSI_MINIPORT",
     "CSMI driver info, controller configuration and status, RAID info and configuration, phy info; STP "
     "pass-through of IDENTIFY DEVICE and SMART RETURN STATUS",
     csmiQuery},
    {CaptureCall::DeviceIoControl, kIoctlScsiPassThroughDirect, "IOCTL_SCSI_PASS_THROUGH_DIRECT",
     "the XIDE functions 1, 17, 18, 21 and 23 (logical drive, controller, spare list, SMART status, identify)",
     xideQuery},
};

}  // namespace

const CaptureAllowed* captureAllowList(size_t* count) {
    *count = sizeof kAllowList / sizeof kAllowList[0];
    return kAllowList;
}

bool captureRequestAllowed(CaptureCall call, DWORD code, const void* in, DWORD inLength, std::string* refusal) {
    for (const CaptureAllowed& row : kAllowList) {
        if (row.code != code) continue;
        if (row.call != call) return refuse(refusal, std::string(row.name) + " through the other call");
        if (!in && inLength) return refuse(refusal, std::string(row.name) + " without its buffer");
        return row.check(static_cast<const uint8_t*>(in), in ? inLength : 0, refusal);
    }
    return refuse(refusal, "control code " + captureCodeName(code));
}
