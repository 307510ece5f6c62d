// The capture's seam: the allow list of requests, the recording calls that refuse the rest unsent, and the
// recorded device that replays a capture written as a machine file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "capture_allow_list.h"
#include "capture/capture_file.h"
#include "capture_redaction.h"
#include "capture/recorded_device.h"
#include "recording_os.h"
#include "device/ata_pass_through_layout.h"
#include "device/device_codes.h"
#include "device/fis_layout.h"
#include "device/read_log_ext.h"
#include "device/smart_layout.h"
#include "device/storage_query_layout.h"
#include "device/xide_layout.h"
#include "machine/machine_file.h"
#include "platform/csmi_layout.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "vlwin32_test.h"

namespace {

// The requests as the sub-service builds them, field by field, from the driver interfaces' layouts.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

std::vector<uint8_t> smart(BYTE command, BYTE features) {
    std::vector<uint8_t> in(kSmartInSize, 0);
    bool status = command == kAtaCommandSmart;
    put32(in, kSmartInBufferSize, status ? kSmartStatusDataSize : kSmartIdentifyDataSize);
    in[kSmartInFeatures] = features;
    in[kSmartInCylLow] = status ? kSmartCylLow : 0;
    in[kSmartInCylHigh] = status ? kSmartCylHigh : 0;
    in[kSmartInDriveHead] = kDriveHeadDevice1;
    in[kSmartInCommand] = command;
    in[kSmartInDriveNumber] = 3;
    return in;
}

std::vector<uint8_t> readLog(BYTE log) {
    std::vector<uint8_t> in(kReadLogExtRequestSize, 0);
    in[kAtaPtLength] = kAtaPtSize;
    in[kAtaPtFlags] = kAtaFlagsDataIn | kAtaFlags48BitCommand;
    put32(in, kAtaPtDataTransferLength, kLogPageSize);
    put32(in, kAtaPtTimeOutValue, kReadLogExtTimeoutSeconds);
    put32(in, kAtaPtDataBufferOffset, kAtaPtSize);
    in[kAtaPtCurrentTaskFile + kAtaTaskSectorCount] = 1;
    in[kAtaPtCurrentTaskFile + kAtaTaskLbaLow] = log;
    in[kAtaPtCurrentTaskFile + kAtaTaskCommand] = kAtaCommandReadLogExt;
    in.resize(kReadLogExtInLength);  // the structure goes in; the page comes back behind it
    return in;
}

std::vector<uint8_t> storage(DWORD property, DWORD type) {
    std::vector<uint8_t> in(kStorageQueryBufferSize, 0);
    put32(in, kStorageQueryPropertyId, property);
    put32(in, kStorageQueryType, type);
    return in;
}

std::vector<uint8_t> csmi(DWORD code, DWORD size, const char* signature = nullptr) {
    std::vector<uint8_t> in(size, 0);
    put32(in, kCsmiHeaderHeaderLength, kCsmiHeaderSize);
    std::memcpy(&in[kCsmiHeaderSignature], signature ? signature : csmiSignatureFor(code), kCsmiSignatureSize);
    put32(in, kCsmiHeaderTimeout, kCsmiTimeoutSeconds);
    put32(in, kCsmiHeaderControlCode, code);
    put32(in, kCsmiHeaderLength, size - kCsmiHeaderSize);
    return in;
}

std::vector<uint8_t> stp(BYTE command, BYTE features) {
    bool identify = command == kAtaCommandIdentifyDevice;
    std::vector<uint8_t> in = csmi(kCsmiStpPassthru, kCsmiStpSize + (identify ? 512 : 0));
    in[kCsmiStpPhyIdentifier] = 3;
    in[kCsmiStpPortIdentifier] = 0xFF;
    uint8_t* fis = &in[kCsmiStpCommandFis];
    fis[kFisType] = kFisTypeRegisterHostToDevice;
    fis[kFisFlags] = kFisCommandBit;
    fis[kFisCommand] = command;
    fis[kFisFeatures] = features;
    if (!identify) {
        fis[kFisLbaMid] = kSmartCylLow;
        fis[kFisLbaHigh] = kSmartCylHigh;
        fis[kFisDevice] = kFisDeviceOddPhy;
    }
    put32(in, kCsmiStpFlags, kCsmiStpFlagRead | kCsmiStpFlagPio);
    put32(in, kCsmiStpDataLength, identify ? 512 : 0);
    return in;
}

// An XIDE request over `data`: the structure the driver reads, pointing at the data buffer.
std::vector<uint8_t> xide(std::vector<uint8_t>& data, DWORD function, bool signature = true) {
    if (signature) std::memcpy(&data[kXideSignatureOffset], kXideSignature, kXideSignatureSize);
    std::memcpy(&data[kXideFunctionOffset], &function, 4);
    XideScsiPassThroughDirect request = {};
    request.Length = kXidePassThroughLength;
    request.TargetId = 1;
    request.CdbLength = kXideCdbLength;
    request.DataIn = kXideDataIn;
    request.DataTransferLength = DWORD(data.size());
    request.TimeOutValue = kXideTimeOutSeconds;
    request.DataBuffer = data.data();
    request.Cdb[0] = kXideCdbOperation;
    std::vector<uint8_t> in(sizeof request);
    std::memcpy(in.data(), &request, sizeof request);
    return in;
}

// The data buffers of the five XIDE functions, with the fields the sub-service fills.
std::vector<uint8_t> xideData(DWORD function) {
    switch (function) {
        case kXideFunctionIdentify: {
            std::vector<uint8_t> d(kXideIdentifySize, 0);
            d[kXideIdentifyDevice] = 1;
            put32(d, kXideIdentifyDataLength, kXideIdentifyDataSize);
            d[kXideIdentifySectorCount] = 1;
            d[kXideIdentifySectorNumber] = 1;
            d[kXideIdentifyDriveHead] = kDriveHeadDevice1;
            d[kXideIdentifyCommand] = kAtaCommandIdentifyDevice;
            d[kXideIdentifyTerminator] = kXideIdentifyTerminatorValue;
            return d;
        }
        case kXideFunctionSmartStatus: {
            std::vector<uint8_t> d(kXideSmartStatusSize, 0);
            d[kXideSmartDevice] = 2;
            d[kXideSmartVerdict] = kAtaSmartReturnStatus;
            return d;
        }
        case kXideFunctionControllerInfo: {
            std::vector<uint8_t> d(kXideControllerInfoSize, 0);
            put32(d, kXideInfoStatus, kXideInfoStatusAsked);
            return d;
        }
        case kXideFunctionSpareList: {
            std::vector<uint8_t> d(kXideSpareListSize, 0);
            put32(d, kXideSpareRequest, kXideSpareRequestValue);
            return d;
        }
        default: {
            std::vector<uint8_t> d(kXideLogicalDriveSize, 0);
            put32(d, kXideDriveIndex, 1);
            return d;
        }
    }
}

// One request: how it is sent, its bytes, the length of the answer it asks, and the data buffer of an XIDE one.
struct Request {
    const char* what;
    CaptureCall call;
    DWORD code;
    std::vector<uint8_t> in;
    DWORD outLength;
    std::vector<uint8_t> data;
};

Request xideRequest(const char* what, DWORD function) {
    Request r{what, CaptureCall::DeviceIoControl, kIoctlScsiPassThroughDirect, {}, 56, xideData(function)};
    std::memcpy(&r.data[kXideSignatureOffset], kXideSignature, kXideSignatureSize);
    put32(r.data, kXideFunctionOffset, function);
    return r;
}

// The XIDE structure points at the request's own data buffer, wherever the copies of the request put it.
void pointAtData(Request& r) {
    if (r.data.empty()) return;
    if (r.in.empty()) {
        std::vector<uint8_t> data = r.data;
        DWORD function = 0;
        std::memcpy(&function, &data[kXideFunctionOffset], 4);
        r.in = xide(data, function, false);
    }
    if (r.in.size() < sizeof(XideScsiPassThroughDirect)) return;
    void* pointer = r.data.data();
    std::memcpy(&r.in[offsetof(XideScsiPassThroughDirect, DataBuffer)], &pointer, sizeof pointer);
}

bool allowed(Request& r, std::string* refusal, const CaptureAllowed** row = nullptr) {
    pointAtData(r);
    return captureRequestAllowed(r.call, r.code, r.in.empty() ? nullptr : r.in.data(), DWORD(r.in.size()),
                                 r.outLength, refusal, row);
}

// One of each kind of request the sub-service sends, built as it builds them.
std::vector<Request> productRequests() {
    std::vector<Request> r = {
        {"the adapter query", CaptureCall::DeviceIoControl, kIoctlStorageQueryProperty, storage(1, 0), 32, {}},
        {"IDENTIFY DEVICE", CaptureCall::DeviceIoControl, kIoctlSmartRcvDriveData, smart(0xEC, 0),
         kSmartIdentifyOutSize, {}},
        {"SMART RETURN STATUS", CaptureCall::DeviceIoControl, kIoctlSmartSendDriveCommand, smart(0xB0, 0xDA),
         kSmartStatusOutSize, {}},
        {"READ LOG EXT of the directory", CaptureCall::DeviceIoControl, kIoctlAtaPassThrough, readLog(0x00),
         kReadLogExtRequestSize, {}},
        {"READ LOG EXT of the wear log", CaptureCall::DeviceIoControl, kIoctlAtaPassThrough, readLog(0xB6),
         kReadLogExtRequestSize, {}},
        {"the SCSI address", CaptureCall::DeviceIoControl, kIoctlScsiGetAddress, {}, 8, {}},
        {"the inquiry data", CaptureCall::NtDeviceIoControlFile, kIoctlScsiGetInquiryData,
         std::vector<uint8_t>(4096, 0), 4096, {}},
        {"CSMI driver info", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(1, kCsmiDriverInfoSize),
         kCsmiDriverInfoSize, {}},
        {"CSMI controller configuration", CaptureCall::DeviceIoControl, kIoctlScsiMiniport,
         csmi(2, kCsmiConfigSize), kCsmiConfigSize, {}},
        {"CSMI controller status", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(3, kCsmiStatusBufferSize),
         kCsmiStatusBufferSize, {}},
        {"CSMI RAID info", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(10, kCsmiRaidInfoSize),
         kCsmiRaidInfoSize, {}},
        {"CSMI RAID configuration", CaptureCall::DeviceIoControl, kIoctlScsiMiniport,
         csmi(11, kCsmiRaidConfigDrives + 4 * kCsmiRaidDriveSize), kCsmiRaidConfigDrives + 4 * kCsmiRaidDriveSize,
         {}},
        {"CSMI phy info", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(20, kCsmiPhyInfoSize),
         kCsmiPhyInfoSize, {}},
        {"STP IDENTIFY", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, stp(0xEC, 0), kCsmiStpSize + 512, {}},
        xideRequest("XIDE logical drive", kXideFunctionLogicalDrive),
        xideRequest("XIDE controller", kXideFunctionControllerInfo),
        xideRequest("XIDE spare list", kXideFunctionSpareList),
        xideRequest("XIDE SMART status", kXideFunctionSmartStatus),
        xideRequest("XIDE identify", kXideFunctionIdentify),
    };
    return r;
}

Request product(const char* what) {
    for (Request& r : productRequests())
        if (std::string(r.what) == what) return r;
    ADD_FAILURE() << "no product request " << what;
    return {};
}

// A product request with one change: what a request that writes or changes state looks like beside it.
Request changed(const char* base, const char* what, void (*change)(Request&)) {
    Request r = product(base);
    r.what = what;
    change(r);
    return r;
}

TEST(CaptureAllowList, EveryKindOfRequestTheSubServiceBuildsIsOneRowAndPasses) {
    size_t count = 0;
    const CaptureAllowed* table = captureAllowList(&count);
    std::set<const CaptureAllowed*> matched;
    for (Request& r : productRequests()) {
        std::string refusal;
        const CaptureAllowed* row = nullptr;
        EXPECT_TRUE(allowed(r, &refusal, &row)) << r.what << ": " << refusal;
        if (row) {
            EXPECT_TRUE(matched.insert(row).second) << r.what << " matched a row another kind matched";
        }
    }
    EXPECT_EQ(matched.size(), count) << "a row that no kind of request the sub-service sends matches";
    for (size_t i = 0; i < count; ++i) EXPECT_LE(table[i].fieldCount, kCaptureMaxFields) << table[i].kind;
}

// Writes and state changes, each as close to a request the sub-service sends as one field allows. None may pass;
// each is named.
std::vector<Request> forbiddenRequests() {
    constexpr BYTE kWriteCommands[] = {0x30, 0x34, 0xCA, 0x35, 0xEF, 0xF4, 0xF1, 0x92, 0x3F, 0xE4};
    std::vector<Request> r;
    // Through the SMART requests.
    for (BYTE feature : {0xD8, 0xD9, 0xD3, 0xD4, 0xD6, 0xD0}) {
        Request q = product("SMART RETURN STATUS");
        q.what = "SMART sub-command through SMART_SEND_DRIVE_COMMAND";
        q.in[kSmartInFeatures] = feature;
        r.push_back(q);
    }
    for (BYTE command : kWriteCommands) {
        Request q = product("IDENTIFY DEVICE");
        q.what = "a write-class command through SMART_RCV_DRIVE_DATA";
        q.in[kSmartInCommand] = command;
        r.push_back(q);
        Request s = product("SMART RETURN STATUS");
        s.what = "a write-class command through SMART_SEND_DRIVE_COMMAND";
        s.in[kSmartInCommand] = command;
        r.push_back(s);
    }
    // Through the ATA pass-through.
    for (BYTE command : kWriteCommands) {
        Request q = product("READ LOG EXT of the directory");
        q.what = "a write-class command through IOCTL_ATA_PASS_THROUGH";
        q.in[kAtaPtCurrentTaskFile + kAtaTaskCommand] = command;
        r.push_back(q);
    }
    r.push_back(changed("READ LOG EXT of the directory", "READ LOG EXT sending data",
                        [](Request& q) { q.in[kAtaPtFlags] |= kAtaFlagsDataOut; }));
    r.push_back(changed("READ LOG EXT of the directory", "READ LOG EXT with features",
                        [](Request& q) { q.in[kAtaPtCurrentTaskFile + kAtaTaskFeatures] = 1; }));
    r.push_back(changed("READ LOG EXT of the wear log", "READ LOG EXT of two pages",
                        [](Request& q) { q.in[kAtaPtCurrentTaskFile + kAtaTaskSectorCount] = 2; }));
    r.push_back(changed("READ LOG EXT of the wear log", "READ LOG EXT of another log",
                        [](Request& q) { q.in[kAtaPtCurrentTaskFile + kAtaTaskLbaLow] = 0x04; }));
    r.push_back(changed("READ LOG EXT of the wear log", "READ LOG EXT of the high page half",
                        [](Request& q) { q.in[kAtaPtPreviousTaskFile + kAtaTaskSectorCount] = 1; }));
    r.push_back(changed("READ LOG EXT of the wear log", "READ LOG EXT sending its page",
                        [](Request& q) { q.in.resize(kReadLogExtRequestSize), q.outLength = 48; }));
    r.push_back(changed("IDENTIFY DEVICE", "IDENTIFY with a longer buffer",
                        [](Request& q) { q.outLength = kSmartIdentifyOutSize + 512; }));
    // Through the CSMI STP pass-through.
    for (BYTE command : kWriteCommands) {
        Request q = product("STP IDENTIFY");
        q.what = "a write-class command through STP";
        q.in[kCsmiStpCommandFis + kFisCommand] = command;
        r.push_back(q);
    }
    for (BYTE feature : {0xDA, 0xD8, 0xD9, 0xD3, 0xD4}) {
        Request q = product("STP IDENTIFY");
        q.what = "a SMART sub-command through STP (the sub-service polls no disk behind CSMI for SMART status)";
        q.in[kCsmiStpCommandFis + kFisCommand] = kAtaCommandSmart;
        q.in[kCsmiStpCommandFis + kFisFeatures] = feature;
        q.in[kCsmiStpCommandFis + kFisLbaMid] = kSmartCylLow;
        q.in[kCsmiStpCommandFis + kFisLbaHigh] = kSmartCylHigh;
        r.push_back(q);
    }
    r.push_back(changed("STP IDENTIFY", "a data FIS", [](Request& q) { q.in[kCsmiStpCommandFis] = 0x46; }));
    r.push_back(changed("STP IDENTIFY", "a BIST FIS", [](Request& q) { q.in[kCsmiStpCommandFis] = 0x58; }));
    r.push_back(changed("STP IDENTIFY", "a control FIS with SRST", [](Request& q) {
        q.in[kCsmiStpCommandFis + kFisFlags] = 0;
        q.in[kCsmiStpCommandFis + 15] = 0x04;
    }));
    r.push_back(changed("STP IDENTIFY", "PM port 15", [](Request& q) { q.in[kCsmiStpCommandFis + kFisFlags] = 0x8F; }));
    r.push_back(changed("STP IDENTIFY", "protocol flags 0x100", [](Request& q) { put32(q.in, kCsmiStpFlags, 0x111); }));
    r.push_back(changed("STP IDENTIFY", "protocol flags 0x200", [](Request& q) { put32(q.in, kCsmiStpFlags, 0x211); }));
    r.push_back(changed("STP IDENTIFY", "STP writing data", [](Request& q) {
        put32(q.in, kCsmiStpFlags, kCsmiStpFlagWrite | kCsmiStpFlagPio);
    }));
    r.push_back(changed("STP IDENTIFY", "STP DMA", [](Request& q) { put32(q.in, kCsmiStpFlags, 0x21); }));
    // The CSMI set and firmware calls, each under its own signature and with the header the library writes.
    for (DWORD code : {4u, 5u, 13u, 15u, 21u, 29u, 30u, 31u, 41u}) {
        Request q{"a CSMI set or firmware call", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, {}, 256, {}};
        const char* signature = code < 10 ? kCsmiSignatureAll : code < 20 ? kCsmiSignatureRaid : kCsmiSignatureSas;
        q.in = csmi(code, 256, signature);
        r.push_back(q);
    }
    r.push_back(changed("CSMI RAID info", "a CSMI query under another signature", [](Request& q) {
        std::memcpy(&q.in[kCsmiHeaderSignature], kCsmiSignatureSas, kCsmiSignatureSize);
    }));
    r.push_back(changed("CSMI RAID configuration", "a CSMI RAID configuration of a size no set has",
                        [](Request& q) {
                            q.in.resize(q.in.size() + 4);
                            put32(q.in, kCsmiHeaderLength, DWORD(q.in.size() - kCsmiHeaderSize));
                            q.outLength = DWORD(q.in.size());
                        }));
    // Through the XIDE request.
    for (BYTE command : kWriteCommands) {
        Request q = product("XIDE identify");
        q.what = "a write-class command through XIDE function 23";
        q.data[kXideIdentifyCommand] = command;
        r.push_back(q);
    }
    for (BYTE feature : {0xD9, 0xD4, 0xD8, 0xD3}) {
        Request q = product("XIDE SMART status");
        q.what = "a SMART sub-command through XIDE function 21";
        q.data[kXideSmartVerdict] = feature;
        r.push_back(q);
    }
    for (DWORD function : {0u, 2u, 3u, 5u, 16u, 19u, 20u, 22u, 24u, 255u}) {
        Request q = product("XIDE controller");
        q.what = "another XIDE function";
        put32(q.data, kXideFunctionOffset, function);
        r.push_back(q);
    }
    // A SCSI WRITE and MODE SELECT through the pass-through, with and without the XIDE signature.
    for (BYTE operation : {0x2A, 0x8A, 0x15, 0x55, 0x3B}) {
        Request q = product("XIDE controller");
        q.what = "a SCSI write or MODE SELECT through IOCTL_SCSI_PASS_THROUGH_DIRECT";
        XideScsiPassThroughDirect request = {};
        request.Length = kXidePassThroughLength;
        request.CdbLength = 10;
        request.DataIn = 0;  // data out
        request.DataTransferLength = DWORD(q.data.size());
        request.TimeOutValue = kXideTimeOutSeconds;
        request.Cdb[0] = operation;
        q.in.assign(sizeof request, 0);
        std::memcpy(q.in.data(), &request, sizeof request);
        r.push_back(q);
        Request p{"a SCSI write or MODE SELECT through IOCTL_SCSI_PASS_THROUGH", CaptureCall::DeviceIoControl,
                  0x0004D004u, std::vector<uint8_t>(80, 0), 80, {}};
        p.in[kXideCdbLength] = 10;
        p.in[48] = operation;
        r.push_back(p);
    }
    r.push_back(changed("XIDE identify", "XIDE data out", [](Request& q) {
        q.in.assign(sizeof(XideScsiPassThroughDirect), 0);
        XideScsiPassThroughDirect request = {};
        request.Length = kXidePassThroughLength;
        request.CdbLength = kXideCdbLength;
        request.DataIn = 0;
        request.DataTransferLength = kXideIdentifySize;
        request.TimeOutValue = kXideTimeOutSeconds;
        request.Cdb[0] = kXideCdbOperation;
        std::memcpy(q.in.data(), &request, sizeof request);
    }));
    r.push_back(changed("XIDE identify", "XIDE without its signature",
                        [](Request& q) { q.data[kXideSignatureOffset] = 'X'; }));
    // Codes the sub-service never sends, and its codes through the other call.
    for (DWORD code : {0x00090018u, 0x0007C054u, 0x0007C0A4u, 0x002D1400u, 0x0004D014u, 0x0007C084u})
        r.push_back({"a control code the sub-service does not send", CaptureCall::DeviceIoControl, code,
                     std::vector<uint8_t>(64, 0), 64, {}});
    r.push_back({"the inquiry data through DeviceIoControl", CaptureCall::DeviceIoControl, kIoctlScsiGetInquiryData,
                 std::vector<uint8_t>(4096, 0), 4096, {}});
    r.push_back({"the SCSI address through NtDeviceIoControlFile", CaptureCall::NtDeviceIoControlFile,
                 kIoctlScsiGetAddress, {}, 8, {}});
    r.push_back(changed("the adapter query", "the device query", [](Request& q) { put32(q.in, 0, 0); }));
    r.push_back(changed("the adapter query", "an exists query", [](Request& q) { put32(q.in, 4, 1); }));
    return r;
}

// A device that counts what reaches it and answers with fixed bytes that change after the first answer.
struct CountingDevice : SimDevice {
    unsigned requests = 0;
    DWORD deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned) override {
        requests++;
        if (code == kIoctlScsiGetAddress) return ERROR_NOT_SUPPORTED;
        for (DWORD i = 0; i < outLength; ++i) static_cast<BYTE*>(out)[i] = BYTE(i + requests);
        *returned = outLength;
        return 0;
    }
    NTSTATUS ntDeviceIoControl(ULONG, const void*, ULONG, void*, ULONG outLength, ULONG_PTR* information) override {
        requests++;
        *information = outLength;
        return 0;
    }
};

class CaptureSeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        vlw32ResetRegistry();
        device = std::make_shared<CountingDevice>();
        simAddDevice(machine, "\\\\.\\PhysicalDrive0", device);
        machine.version = 0x23F00206u;
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        captureBegin(&log, simOsCalls(), &library);
        vlw32SetOsProvider(captureOsCalls());
    }
    void TearDown() override {
        captureEnd();
        simUninstallMachine();
    }
    HANDLE open(const char* path) {
        return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    }
    SimMachine machine;
    std::shared_ptr<CountingDevice> device;
    CaptureLog log;
    CaptureLibraryCalls library = {simMachineVlstrutlCalls()->readPhysMem, simMachineVlstrutlCalls()->getPciIdeSlot};
};

// Sends a request through the seam as the sub-service would: its result.
bool sendThroughSeam(HANDLE h, Request& r) {
    pointAtData(r);
    std::vector<uint8_t> out(r.outLength ? r.outLength : 1, 0);
    void* in = r.in.empty() ? nullptr : r.in.data();
    if (r.call == CaptureCall::NtDeviceIoControlFile) {
        IO_STATUS_BLOCK status = {};
        return NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &status, r.code, in, ULONG(r.in.size()), out.data(),
                                     r.outLength) == 0;
    }
    DWORD returned = 0;
    return DeviceIoControl(h, r.code, in, DWORD(r.in.size()), out.data(), r.outLength, &returned, nullptr) != 0;
}

TEST_F(CaptureSeamTest, NoRequestThatWritesOrChangesStateReachesTheDriver) {
    HANDLE h = open("\\\\.\\PhysicalDrive0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<Request> forbidden = forbiddenRequests();
    unsigned sent = 0;
    for (Request& r : forbidden) {
        SetLastError(0);
        EXPECT_FALSE(sendThroughSeam(h, r)) << r.what;
        if (r.call == CaptureCall::DeviceIoControl) {
            EXPECT_EQ(GetLastError(), kCaptureRefusalError) << r.what;
        }
        EXPECT_EQ(device->requests, 0u) << r.what << " reached the driver";
        ++sent;
    }
    unsigned named = 0;
    for (const CaptureRefusal& r : log.refused) {
        named += r.times;
        EXPECT_FALSE(r.what.empty());
    }
    EXPECT_EQ(named, sent) << "every refused request is named in recorded.refused";
    EXPECT_TRUE(log.devices["\\\\.\\PHYSICALDRIVE0"].requests.empty());
    // The same handle passes what the sub-service sends, every kind of it.
    std::vector<Request> allowedKinds = productRequests();
    for (Request& r : allowedKinds) EXPECT_TRUE(sendThroughSeam(h, r) || r.code == kIoctlScsiGetAddress) << r.what;
    EXPECT_EQ(device->requests, allowedKinds.size());
    CloseHandle(h);
}

// Failing closed: a handle the seam did not see opened carries nothing to a driver, and every spelling of a path
// meets the same filter, which lets only the two device paths through.
TEST_F(CaptureSeamTest, AHandleTheSeamDidNotOpenAndEveryOtherPathAreRefused) {
    HANDLE behind = simOsCalls()->createFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(behind, INVALID_HANDLE_VALUE);
    Request identify = product("IDENTIFY DEVICE");
    EXPECT_FALSE(sendThroughSeam(behind, identify));
    Request inquiry = product("the inquiry data");
    EXPECT_FALSE(sendThroughSeam(behind, inquiry));
    EXPECT_EQ(device->requests, 0u) << "a request on a handle the seam did not open reached the driver";
    ASSERT_EQ(log.refused.size(), 2u);
    EXPECT_NE(log.refused[0].path.find("did not open"), std::string::npos) << log.refused[0].path;
    simOsCalls()->closeHandle(behind);

    const struct {
        const char* path;
        DWORD disposition;
    } refused[] = {
        {"\\\\?\\PhysicalDrive0", OPEN_EXISTING},
        {"//./PhysicalDrive0", OPEN_EXISTING},
        {"\\\\.\\GLOBALROOT\\Device\\Harddisk0\\DR0", OPEN_EXISTING},
        {"\\\\.\\PhysicalDrive0\\..\\C:", OPEN_EXISTING},
        {"\\\\.\\PhysicalDrive", OPEN_EXISTING},
        {"\\\\.\\PhysicalDrive0 ", OPEN_EXISTING},
        {"\\\\.\\Scsi0", OPEN_EXISTING},
        {"\\\\.\\C:", OPEN_EXISTING},
        {"\\??\\PhysicalDrive0", OPEN_EXISTING},
        {"C:\\Windows\\Temp\\x", OPEN_EXISTING},
        {"\\\\.\\PhysicalDrive0", 2},  // CREATE_ALWAYS
        {"\\\\.\\PhysicalDrive0", 5},  // TRUNCATE_EXISTING
    };
    for (const auto& r : refused) {
        SetLastError(0);
        HANDLE h = CreateFileA(r.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               r.disposition, 0, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << r.path;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << r.path;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    EXPECT_EQ(simOpenHandles(""), 0u) << "a refused open reached the machine";
    EXPECT_EQ(log.refused.size(), 2u + sizeof refused / sizeof refused[0]);
    for (const char* path : {"\\\\.\\physicaldrive0", "\\\\.\\PhysicalDrive12", "\\\\.\\SCSI3:"}) {
        SetLastError(0);
        HANDLE h = open(path);
        EXPECT_NE(std::string(path) == "\\\\.\\physicaldrive0", h == INVALID_HANDLE_VALUE) << path;
        EXPECT_NE(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << path << " is one the sub-service opens";
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

unsigned gMemoryReads = 0;
DWORD countingReadPhysMem(DWORD, DWORD length, void* buffer) {
    ++gMemoryReads;
    std::memset(buffer, 0, length);
    return 0;
}

TEST_F(CaptureSeamTest, PhysicalMemoryIsReadOnlyInTheOptionRomWindowsTheSubServiceScans) {
    CaptureLibraryCalls counting = {countingReadPhysMem, nullptr};
    captureBegin(&log, nullptr, &counting);
    std::vector<uint8_t> window(0x20000);
    const struct {
        DWORD address;
        DWORD length;
        bool allowed;
    } cases[] = {
        {0xC0000, 0x10000, true},  {0xEF800, 0x10000, true},  {0xC0800, 0x10000, true},
        {0xF0000, 0x10000, false}, {0xF0100, 0x100, false},   {0xC0400, 0x10000, false},
        {0xC0000, 0x20000, false}, {0xC0000, 0x100, false},   {0x0, 0x10000, false},
        {0xBF800, 0x10000, false}, {0xFFFFF800, 0x10000, false},
    };
    unsigned expected = 0;
    for (const auto& c : cases) {
        DWORD result = CaptureReadPhysMem(c.address, c.length, window.data());
        EXPECT_EQ(result == 0, c.allowed) << std::hex << c.address << " " << c.length;
        if (c.allowed) ++expected;
        EXPECT_EQ(gMemoryReads, expected) << std::hex << c.address << " " << c.length;
    }
    unsigned named = 0;
    for (const CaptureRefusal& r : log.refused) named += r.call == CaptureCall::ReadPhysMem ? r.times : 0;
    EXPECT_EQ(named, sizeof cases / sizeof cases[0] - expected);
}

TEST_F(CaptureSeamTest, ARequestOutsideTheTableIsRefusedUnsentAndNamed) {
    HANDLE h = open("\\\\.\\PhysicalDrive0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> in = smart(0xB0, 0xD4);
    std::vector<uint8_t> out(kSmartStatusOutSize, 0xAA);
    DWORD returned = 77;
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, kIoctlSmartSendDriveCommand, in.data(), DWORD(in.size()), out.data(),
                                 DWORD(out.size()), &returned, nullptr));
    EXPECT_EQ(GetLastError(), kCaptureRefusalError);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(device->requests, 0u) << "a refused request reached the device";
    EXPECT_EQ(out, std::vector<uint8_t>(kSmartStatusOutSize, 0xAA));
    ASSERT_EQ(log.refused.size(), 1u);
    EXPECT_EQ(log.refused[0].code, kIoctlSmartSendDriveCommand);
    EXPECT_NE(log.refused[0].what.find("0xD4"), std::string::npos) << log.refused[0].what;
    EXPECT_EQ(log.refused[0].path, "\\\\.\\PHYSICALDRIVE0");
    EXPECT_TRUE(log.devices["\\\\.\\PHYSICALDRIVE0"].requests.empty());
    // An unknown code is refused the same way.
    EXPECT_FALSE(DeviceIoControl(h, 0x00090018u, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(device->requests, 0u);
    EXPECT_EQ(log.refused.size(), 2u);
    CloseHandle(h);
}

TEST_F(CaptureSeamTest, AllowedRequestsPassOnAndAreRecordedWithTheirAnswers) {
    EXPECT_EQ(GetVersion(), 0x23F00206u);
    EXPECT_EQ(open("\\\\.\\PhysicalDrive9"), INVALID_HANDLE_VALUE);
    HANDLE h = open("\\\\.\\physicaldrive0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<uint8_t> in = smart(0xEC, 0);
    std::vector<uint8_t> out(kSmartIdentifyOutSize, 0);
    DWORD returned = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(DeviceIoControl(h, kIoctlSmartRcvDriveData, in.data(), DWORD(in.size()), out.data(),
                                    DWORD(out.size()), &returned, nullptr));
    EXPECT_FALSE(DeviceIoControl(h, kIoctlScsiGetAddress, nullptr, 0, out.data(), 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    CloseHandle(h);
    EXPECT_EQ(device->requests, 4u);
    EXPECT_EQ(log.version, std::optional<DWORD>(0x23F00206u));
    // The path that has no device is no device of the capture: replay answers it the same without a record.
    EXPECT_EQ(log.devices.count("\\\\.\\PHYSICALDRIVE9"), 0u);
    const CaptureDevice& d = log.devices["\\\\.\\PHYSICALDRIVE0"];
    EXPECT_EQ(d.path, "\\\\.\\physicaldrive0");
    // Each answer differs (the device counts), so each identify is its own exchange.
    ASSERT_EQ(d.requests.size(), 4u);
    EXPECT_EQ(d.requests[0].in, in);
    EXPECT_EQ(d.requests[0].reply[0], 1);
    EXPECT_EQ(d.requests[2].reply[0], 3);
    EXPECT_EQ(d.requests[3].result, 0u);
    EXPECT_EQ(d.requests[3].lastError, DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(log.requestCount, 4u);
}

// The capture written as a machine file and loaded again answers as the device did, in the order it did.
TEST_F(CaptureSeamTest, TheWrittenCaptureReplaysTheAnswersInOrderAndListsWhatItDoesNotHold) {
    GetVersion();
    HANDLE h = open("\\\\.\\PhysicalDrive0");
    std::vector<uint8_t> in = smart(0xEC, 0);
    std::vector<uint8_t> out(kSmartIdentifyOutSize, 0);
    std::vector<std::vector<uint8_t>> answers;
    DWORD returned = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(DeviceIoControl(h, kIoctlSmartRcvDriveData, in.data(), DWORD(in.size()), out.data(),
                                    DWORD(out.size()), &returned, nullptr));
        answers.push_back(out);
    }
    CloseHandle(h);
    captureEnd();
    CaptureExtras extras;
    nlohmann::json doc = nlohmann::json::parse(captureMachineJson(log, extras).dump());
    simUninstallMachine();

    std::string error;
    auto replay = simLoadMachineJson(doc, "", error);
    ASSERT_TRUE(replay) << error;
    EXPECT_EQ(replay->version, 0x23F00206u);
    ASSERT_EQ(simInstallMachine(replay.get()), 0u);
    h = open("\\\\.\\PHYSICALDRIVE0");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    for (int i = 0; i < 3; ++i) {
        std::fill(out.begin(), out.end(), 0);
        ASSERT_TRUE(DeviceIoControl(h, kIoctlSmartRcvDriveData, in.data(), DWORD(in.size()), out.data(),
                                    DWORD(out.size()), &returned, nullptr));
        EXPECT_EQ(returned, kSmartIdentifyOutSize);
        // The first answer, the second, then the last one again.
        EXPECT_EQ(out, answers[i < 2 ? i : 1]) << i;
    }
    std::vector<uint8_t> other = smart(0xEC, 1);
    SetLastError(0);
    EXPECT_FALSE(DeviceIoControl(h, kIoctlSmartRcvDriveData, other.data(), DWORD(other.size()), out.data(),
                                 DWORD(out.size()), &returned, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
    CloseHandle(h);
    std::vector<RecordedMiss> misses = simRecordedMisses(*replay);
    ASSERT_EQ(misses.size(), 1u);
    EXPECT_EQ(misses[0].code, kIoctlSmartRcvDriveData);
    EXPECT_NE(simDescribeMiss(misses[0]).find("SMART_RCV_DRIVE_DATA (33 bytes in) on \\\\.\\PhysicalDrive0"),
              std::string::npos)
        << simDescribeMiss(misses[0]);
    EXPECT_EQ(open("\\\\.\\PhysicalDrive1"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    simUninstallMachine();
}

// A capture made while the controller status request carried the stack's old bytes in its reply area: a replay
// sends zeros there and still gets the recorded answer, as long as the header agrees. Other requests, and a CSMI
// request whose header differs, match only byte for byte; of two CSMI answers the one that agrees longest wins.
TEST(CaptureReplay, ACsmiRequestMatchesOnItsHeaderWhenItsReplyAreaDiffers) {
    constexpr DWORD kStatusSize = 64;
    std::vector<uint8_t> header(kStatusSize, 0);
    const uint32_t headerLength = 28, timeout = 60, bodyLength = kStatusSize - 28;
    std::memcpy(header.data() + 0, &headerLength, 4);
    std::memcpy(header.data() + 4, "CSMIALL", 7);
    std::memcpy(header.data() + 12, &timeout, 4);
    std::memcpy(header.data() + 16, &kCsmiGetCntlrStatus, 4);
    std::memcpy(header.data() + 24, &bodyLength, 4);

    std::vector<uint8_t> stale = header;
    for (size_t i = 28; i < stale.size(); ++i) stale[i] = 0xA5;
    CaptureExchange status;
    status.code = kIoctlScsiMiniport;
    status.in = stale;
    status.outLength = kStatusSize;
    status.reply = header;
    status.reply[28] = 1;  // the controller's status
    status.returned = kStatusSize;
    std::vector<uint8_t> smartIn = smart(0xEC, 0);
    CaptureExchange identify;
    identify.code = kIoctlSmartRcvDriveData;
    identify.in = smartIn;
    identify.outLength = kSmartIdentifyOutSize;
    identify.reply.assign(kSmartIdentifyOutSize, 0x11);
    identify.returned = kSmartIdentifyOutSize;
    SimRecordedDevice device("\\\\.\\Scsi5:", 0, {status, identify});

    std::vector<uint8_t> buffer = header;
    DWORD returned = 0;
    ASSERT_EQ(
        device.deviceIoControl(kIoctlScsiMiniport, buffer.data(), kStatusSize, buffer.data(), kStatusSize, &returned),
        0u)
        << "zeros where the capture holds the stack's bytes";
    EXPECT_EQ(buffer[28], 1);
    EXPECT_EQ(returned, kStatusSize);

    std::vector<uint8_t> otherCode = header;
    std::memcpy(otherCode.data() + 16, &kCsmiGetRaidInfo, 4);
    EXPECT_EQ(device.deviceIoControl(kIoctlScsiMiniport, otherCode.data(), kStatusSize, otherCode.data(), kStatusSize,
                                     &returned),
              kCaptureRefusalError)
        << "a header that differs is another request";

    std::vector<uint8_t> out(kSmartIdentifyOutSize, 0);
    EXPECT_EQ(device.deviceIoControl(kIoctlSmartRcvDriveData, smartIn.data(), DWORD(smartIn.size()), out.data(),
                                     DWORD(out.size()), &returned),
              0u);
    EXPECT_EQ(out[0], 0x11);
    std::vector<uint8_t> smartOther = smartIn;
    smartOther.back() ^= 1;
    EXPECT_EQ(device.deviceIoControl(kIoctlSmartRcvDriveData, smartOther.data(), DWORD(smartOther.size()), out.data(),
                                     DWORD(out.size()), &returned),
              kCaptureRefusalError)
        << "outside CSMI only the same bytes match";
    ASSERT_EQ(device.misses().size(), 2u);

    // An exact answer beside the stale one: the exact one is played.
    CaptureExchange exact = status;
    exact.in = header;
    exact.reply[28] = 2;
    SimRecordedDevice both("\\\\.\\Scsi5:", 0, {status, exact});
    buffer = header;
    ASSERT_EQ(
        both.deviceIoControl(kIoctlScsiMiniport, buffer.data(), kStatusSize, buffer.data(), kStatusSize, &returned),
        0u);
    EXPECT_EQ(buffer[28], 2);
}

// The XIDE request points at its data buffer: the record holds the buffer's bytes, not the pointer, and replay
// writes the answer into the caller's own buffer.
TEST(CaptureBytes, TheXideRequestIsRecordedWithItsDataBufferAndReplayedIntoTheCallersBuffer) {
    std::vector<uint8_t> data(kXideIdentifySize, 0);
    std::vector<uint8_t> in = xide(data, kXideFunctionIdentify);
    std::vector<uint8_t> bytes =
        captureRequestBytes(CaptureCall::DeviceIoControl, kIoctlScsiPassThroughDirect, in.data(), DWORD(in.size()));
    ASSERT_EQ(bytes.size(), in.size() + data.size());
    for (size_t i = 0; i < sizeof(void*); ++i) EXPECT_EQ(bytes[offsetof(XideScsiPassThroughDirect, DataBuffer) + i], 0);
    EXPECT_EQ(std::memcmp(bytes.data() + in.size() + kXideSignatureOffset, kXideSignature, kXideSignatureSize), 0);

    std::vector<uint8_t> reply = bytes;
    reply[sizeof(XideScsiPassThroughDirect) + kXideIdentifyData] = 0x5A;
    reply[2] = 0x02;  // the SCSI status in the structure
    std::vector<uint8_t> elsewhere(kXideIdentifySize, 0);
    std::vector<uint8_t> again = xide(elsewhere, kXideFunctionIdentify);
    capturePlayReply(CaptureCall::DeviceIoControl, kIoctlScsiPassThroughDirect, again.data(), DWORD(again.size()),
                     again.data(), DWORD(again.size()), reply);
    EXPECT_EQ(elsewhere[kXideIdentifyData], 0x5A);
    EXPECT_EQ(again[2], 0x02);
    XideScsiPassThroughDirect request;
    std::memcpy(&request, again.data(), sizeof request);
    EXPECT_EQ(request.DataBuffer, elsewhere.data()) << "the caller's pointer must stay";
}

TEST(CaptureFile, ARecordedSectionOfTheWrongShapeIsRefusedWithItsPlace) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"recorded": {"devices": [{"path": "C:\\x"}]}})", "recorded.devices[0].path"},
        {R"({"recorded": {"devices": [{"path": "\\\\.\\Scsi0:", "requests": [{"code": 1, "in": "0", "reply": "",
            "outLength": 0, "returned": 0, "result": 1}]}]}})",
         "recorded.devices[0].requests[0].in"},
        {R"({"recorded": {"devices": [{"path": "\\\\.\\Scsi0:", "requests": [{"code": 1, "in": "", "reply": "",
            "outLength": 0, "returned": 0, "result": 1, "times": 0}]}]}})",
         "recorded.devices[0].requests[0].times"},
        {R"({"recorded": {"devices": [{"path": "\\\\.\\Scsi0:", "frob": 1}]}})", "recorded.devices[0].frob"},
        {R"({"recorded": {"devices": [{"path": "\\\\.\\Scsi0:"}, {"path": "\\\\.\\SCSI0:"}]}})", "given twice"},
        {R"({"captured": {"afterStartUp": 3}})", "captured.afterStartUp"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(simLoadMachineText(c.text, "", error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace

namespace {

// IDENTIFY data with the serial in words 10 to 19 as the device stores it, each pair of characters swapped, and a
// correct integrity word.
std::vector<uint8_t> identifyReply(const std::string& serial) {
    std::vector<uint8_t> reply(kSmartIdentifyOutSize, 0);
    uint8_t* data = reply.data() + kSmartOutData;
    std::string padded = serial + std::string(20 - serial.size(), ' ');
    for (size_t i = 0; i < 20; ++i) data[20 + (i ^ 1)] = uint8_t(padded[i]);
    data[510] = 0xA5;
    uint8_t sum = 0;
    for (int i = 0; i < 511; ++i) sum = uint8_t(sum + data[i]);
    data[511] = uint8_t(0u - sum);
    return reply;
}

std::string identifySerial(const std::vector<uint8_t>& reply) {
    std::string text(20, ' ');
    for (size_t i = 0; i < 20; ++i) text[i] = char(reply[kSmartOutData + 20 + (i ^ 1)]);
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

TEST(CaptureRedaction, TheSameSerialGetsTheSamePlaceholderInEveryField) {
    CaptureLog log;
    CaptureDevice& a = log.devices["\\\\.\\PHYSICALDRIVE0"];
    CaptureExchange identify;
    identify.code = kIoctlSmartRcvDriveData;
    identify.in = smart(0xEC, 0);
    identify.reply = identifyReply("WD-WCAP1234");
    a.requests.push_back(identify);
    CaptureDevice& b = log.devices["\\\\.\\PHYSICALDRIVE1"];
    identify.reply = identifyReply("9QM1ABCD");
    b.requests.push_back(identify);
    // A CSMI RAID set naming the first disk by its serial, as drivers write it: left-justified, NUL-padded.
    CaptureDevice& c = log.devices["\\\\.\\SCSI2:"];
    CaptureExchange raid;
    raid.code = kIoctlScsiMiniport;
    raid.in = csmi(kCsmiGetRaidConfig, kCsmiRaidConfigDrives + kCsmiRaidDriveSize);
    raid.reply = raid.in;
    raid.reply[kCsmiRaidConfigDriveCount] = 1;
    std::memcpy(&raid.reply[kCsmiRaidConfigDrives + kCsmiRaidDriveSerialNumber], "WD-WCAP1234", 11);
    c.requests.push_back(raid);
    CaptureRedaction r = captureRedact(log);
    ASSERT_EQ(r.placeholders.size(), 2u);
    std::string first = r.placeholders["WD-WCAP1234"];
    EXPECT_EQ(first.size(), 11u);
    EXPECT_NE(first, r.placeholders["9QM1ABCD"]);
    EXPECT_EQ(r.placeholders["9QM1ABCD"].size(), 8u);
    EXPECT_EQ(identifySerial(log.devices["\\\\.\\PHYSICALDRIVE0"].requests[0].reply), first);
    EXPECT_EQ(identifySerial(log.devices["\\\\.\\PHYSICALDRIVE1"].requests[0].reply), r.placeholders["9QM1ABCD"]);
    const std::vector<uint8_t>& raidReply = log.devices["\\\\.\\SCSI2:"].requests[0].reply;
    EXPECT_EQ(
        std::string(reinterpret_cast<const char*>(&raidReply[kCsmiRaidConfigDrives + kCsmiRaidDriveSerialNumber]), 11),
        first);
    // The integrity byte still makes the IDENTIFY data sum to zero.
    for (const char* path : {"\\\\.\\PHYSICALDRIVE0", "\\\\.\\PHYSICALDRIVE1"}) {
        const std::vector<uint8_t>& reply = log.devices[path].requests[0].reply;
        uint8_t sum = 0;
        for (int i = 0; i < 512; ++i) sum = uint8_t(sum + reply[kSmartOutData + i]);
        EXPECT_EQ(sum, 0) << path;
    }
    nlohmann::ordered_json said = captureRedactionJson(r);
    EXPECT_EQ(said["serials"], 2);
    EXPECT_EQ(said.dump().find("9QM1ABCD"), std::string::npos) << "the description must not name a serial";
}

TEST(CaptureRedaction, PlaceholdersKeepTheSerialsLengthAndStayDistinct) {
    EXPECT_EQ(capturePlaceholder(1, 8), "SN000001");
    EXPECT_EQ(capturePlaceholder(12, 3), "012");
    EXPECT_EQ(capturePlaceholder(3, 1), "3");
    EXPECT_EQ(capturePlaceholder(30, 1), "E");
    std::set<std::string> seen;
    for (unsigned n = 1; n <= 600; ++n) EXPECT_TRUE(seen.insert(capturePlaceholder(n, 2)).second) << n;
}

}  // namespace
