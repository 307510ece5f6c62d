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

std::vector<uint8_t> smart(BYTE command, BYTE features) {
    std::vector<uint8_t> in(kSmartInSize, 0);
    in[kSmartInCommand] = command;
    in[kSmartInFeatures] = features;
    return in;
}

std::vector<uint8_t> passThrough(BYTE command, BYTE log, WORD flags) {
    std::vector<uint8_t> in(kReadLogExtRequestSize, 0);
    in[kAtaPtFlags] = BYTE(flags);
    in[kAtaPtCurrentTaskFile + kAtaTaskCommand] = command;
    in[kAtaPtCurrentTaskFile + kAtaTaskLbaLow] = log;
    return in;
}

std::vector<uint8_t> storage(DWORD property, DWORD type) {
    std::vector<uint8_t> in(kStorageQueryBufferSize, 0);
    std::memcpy(&in[kStorageQueryPropertyId], &property, 4);
    std::memcpy(&in[kStorageQueryType], &type, 4);
    return in;
}

std::vector<uint8_t> csmi(DWORD code, const char* signature, DWORD size = 256) {
    std::vector<uint8_t> in(size, 0);
    std::memcpy(&in[kCsmiHeaderSignature], signature, kCsmiSignatureSize);
    std::memcpy(&in[kCsmiHeaderControlCode], &code, 4);
    return in;
}

std::vector<uint8_t> stp(BYTE command, BYTE features, DWORD flags) {
    std::vector<uint8_t> in = csmi(kCsmiStpPassthru, kCsmiSignatureSas, kCsmiStpSize + 512);
    in[kCsmiStpCommandFis + kFisCommand] = command;
    in[kCsmiStpCommandFis + kFisFeatures] = features;
    std::memcpy(&in[kCsmiStpFlags], &flags, 4);
    return in;
}

// An XIDE request over `data`: the structure the driver reads, pointing at the data buffer.
std::vector<uint8_t> xide(std::vector<uint8_t>& data, DWORD function, bool signature = true) {
    if (signature) std::memcpy(&data[kXideSignatureOffset], kXideSignature, kXideSignatureSize);
    std::memcpy(&data[kXideFunctionOffset], &function, 4);
    XideScsiPassThroughDirect request = {};
    request.Length = kXidePassThroughLength;
    request.CdbLength = kXideCdbLength;
    request.DataIn = kXideDataIn;
    request.DataTransferLength = DWORD(data.size());
    request.DataBuffer = data.data();
    request.Cdb[0] = kXideCdbOperation;
    std::vector<uint8_t> in(sizeof request);
    std::memcpy(in.data(), &request, sizeof request);
    return in;
}

TEST(CaptureAllowList, SendsOnlyTheSubServicesReadsAndRefusesEverythingElse) {
    std::vector<uint8_t> xideData(kXideIdentifySize, 0), xideBad(kXideIdentifySize, 0), xideBare(64, 0);
    const struct {
        const char* what;
        CaptureCall call;
        DWORD code;
        std::vector<uint8_t> in;
        bool allowed;
    } cases[] = {
        {"IDENTIFY DEVICE", CaptureCall::DeviceIoControl, kIoctlSmartRcvDriveData, smart(0xEC, 0), true},
        {"SMART READ DATA through the receive", CaptureCall::DeviceIoControl, kIoctlSmartRcvDriveData,
         smart(0xB0, 0xD0), false},
        {"SMART RETURN STATUS", CaptureCall::DeviceIoControl, kIoctlSmartSendDriveCommand, smart(0xB0, 0xDA), true},
        {"SMART EXECUTE OFF-LINE IMMEDIATE", CaptureCall::DeviceIoControl, kIoctlSmartSendDriveCommand,
         smart(0xB0, 0xD4), false},
        {"SMART WRITE LOG", CaptureCall::DeviceIoControl, kIoctlSmartSendDriveCommand, smart(0xB0, 0xD6), false},
        {"a short SMART request", CaptureCall::DeviceIoControl, kIoctlSmartSendDriveCommand, std::vector<uint8_t>(8, 0),
         false},
        {"READ LOG EXT directory", CaptureCall::DeviceIoControl, kIoctlAtaPassThrough,
         passThrough(0x2F, 0x00, kAtaFlagsDataIn | kAtaFlags48BitCommand), true},
        {"READ LOG EXT wear page", CaptureCall::DeviceIoControl, kIoctlAtaPassThrough,
         passThrough(0x2F, 0xB6, kAtaFlagsDataIn | kAtaFlags48BitCommand), true},
        {"READ LOG EXT of another log", CaptureCall::DeviceIoControl, kIoctlAtaPassThrough,
         passThrough(0x2F, 0x04, kAtaFlagsDataIn), false},
        {"READ LOG EXT sending data", CaptureCall::DeviceIoControl, kIoctlAtaPassThrough,
         passThrough(0x2F, 0x00, kAtaFlagsDataIn | kAtaFlagsDataOut), false},
        {"WRITE LOG EXT", CaptureCall::DeviceIoControl, kIoctlAtaPassThrough, passThrough(0x3F, 0xB6, kAtaFlagsDataOut),
         false},
        {"SECURITY ERASE UNIT", CaptureCall::DeviceIoControl, kIoctlAtaPassThrough, passThrough(0xF4, 0, 0), false},
        {"IDENTIFY through the pass-through", CaptureCall::DeviceIoControl, kIoctlAtaPassThrough,
         passThrough(0xEC, 0, kAtaFlagsDataIn), false},
        {"the adapter query", CaptureCall::DeviceIoControl, kIoctlStorageQueryProperty, storage(1, 0), true},
        {"the device query", CaptureCall::DeviceIoControl, kIoctlStorageQueryProperty, storage(0, 0), false},
        {"an exists query", CaptureCall::DeviceIoControl, kIoctlStorageQueryProperty, storage(1, 1), false},
        {"the SCSI address", CaptureCall::DeviceIoControl, kIoctlScsiGetAddress, {}, true},
        {"the inquiry data", CaptureCall::NtDeviceIoControlFile, kIoctlScsiGetInquiryData,
         std::vector<uint8_t>(4096, 0), true},
        {"the inquiry data through DeviceIoControl", CaptureCall::DeviceIoControl, kIoctlScsiGetInquiryData,
         std::vector<uint8_t>(4096, 0), false},
        {"the SCSI address through NtDeviceIoControlFile",
         CaptureCall::NtDeviceIoControlFile,
         kIoctlScsiGetAddress,
         {},
         false},
        {"CSMI driver info", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(1, kCsmiSignatureAll), true},
        {"CSMI controller configuration", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(2, kCsmiSignatureAll),
         true},
        {"CSMI controller status", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(3, kCsmiSignatureAll), true},
        {"CSMI RAID info", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(10, kCsmiSignatureRaid), true},
        {"CSMI RAID configuration", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(11, kCsmiSignatureRaid),
         true},
        {"CSMI phy info", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(20, kCsmiSignatureSas), true},
        {"CSMI firmware download", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(4, kCsmiSignatureAll), false},
        {"CSMI RAID control", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(13, kCsmiSignatureRaid), false},
        {"CSMI phy set-up", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(21, kCsmiSignatureSas), false},
        {"CSMI task management", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(29, kCsmiSignatureSas), false},
        {"CSMI RAID info under another signature", CaptureCall::DeviceIoControl, kIoctlScsiMiniport,
         csmi(10, kCsmiSignatureAll), false},
        {"another miniport request", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, csmi(3, "VENDOR0"), false},
        {"STP IDENTIFY", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, stp(0xEC, 0, kCsmiStpFlagRead), true},
        {"STP SMART RETURN STATUS", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, stp(0xB0, 0xDA, 0), true},
        {"STP IDENTIFY marked as writing", CaptureCall::DeviceIoControl, kIoctlScsiMiniport,
         stp(0xEC, 0, kCsmiStpFlagWrite), false},
        {"STP WRITE DMA EXT", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, stp(0x35, 0, kCsmiStpFlagWrite), false},
        {"STP SMART EXECUTE OFF-LINE", CaptureCall::DeviceIoControl, kIoctlScsiMiniport, stp(0xB0, 0xD4, 0), false},
        {"XIDE identify", CaptureCall::DeviceIoControl, kIoctlScsiPassThroughDirect, xide(xideData, 23), true},
        {"XIDE function 5", CaptureCall::DeviceIoControl, kIoctlScsiPassThroughDirect, xide(xideBad, 5), false},
        {"a pass-through without the XIDE signature", CaptureCall::DeviceIoControl, kIoctlScsiPassThroughDirect,
         xide(xideBare, 1, false), false},
        {"FSCTL_LOCK_VOLUME", CaptureCall::DeviceIoControl, 0x00090018u, {}, false},
        {"IOCTL_DISK_SET_DRIVE_LAYOUT_EX", CaptureCall::DeviceIoControl, 0x0007C054u, std::vector<uint8_t>(64, 0),
         false},
        {"IOCTL_SCSI_PASS_THROUGH", CaptureCall::DeviceIoControl, 0x0004D004u, std::vector<uint8_t>(80, 0), false},
    };
    for (const auto& c : cases) {
        std::string refusal;
        bool allowed =
            captureRequestAllowed(c.call, c.code, c.in.empty() ? nullptr : c.in.data(), DWORD(c.in.size()), &refusal);
        EXPECT_EQ(allowed, c.allowed) << c.what << ": " << refusal;
        if (!c.allowed) {
            EXPECT_FALSE(refusal.empty()) << c.what;
        }
    }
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
    raid.in = csmi(kCsmiGetRaidConfig, kCsmiSignatureRaid, kCsmiRaidConfigDrives + kCsmiRaidDriveSize);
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
