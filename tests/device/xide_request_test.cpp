// The XIDE request: the bytes of every function as the RAID driver receives them, the readers of its replies, the
// handles that may not carry it, and the driver model's fixed answers to malformed requests. Offsets are written
// out from the request layout here, not taken from the system's constants.
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "device/ata_transport.h"
#include "device/device_access.h"
#include "device/device_codes.h"
#include "device/xide_layout.h"
#include "device/xide_request.h"
#include "device_fixture.h"
#include "xide/xide_driver.h"

namespace {

uint32_t read32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

std::shared_ptr<SimAtaDisk> member(const std::string& model, SimSmartVerdict verdict = SimSmartVerdict::good) {
    SimAtaDiskDescription d;
    d.identity.model = model;
    d.identity.serial = "SER-" + model;
    d.smart.verdict = verdict;
    return std::make_shared<SimAtaDisk>(d);
}

class XideRequestTest : public DeviceTest {
protected:
    std::shared_ptr<SimXideDriver> driver;

    // Port 2 "MegaIDE" with PhysicalDrive0 on target 1 and four member disks.
    void setUp(SimXideDescription d = {}) {
        simAddPort(machine, 2, "MegaIDE");
        SimPhysicalDriveDescription drive;
        drive.port = 2;
        drive.pathId = 0;
        drive.targetId = 1;
        drive.lun = 0;
        simAddPhysicalDrive(machine, 0, drive);
        for (unsigned i = 0; i < 4; ++i)
            if (!d.members[i]) d.members[i] = member("MEMBER " + std::to_string(i));
        driver = simAddXideDriver(machine, 2, d);
        install();
    }
    DeviceHandle* device(BYTE index) {
        DeviceHandle* handle = nullptr;
        EXPECT_EQ(openPhysicalDriveDevice(0, index, &handle), 0u);
        return handle;
    }
    void TearDown() override {
        if (driver) {
            SimXideCounters counters = driver->counters();
            EXPECT_EQ(counters.malformed, 0u)
                << (counters.malformedReasons.empty() ? "" : counters.malformedReasons[0]);
        }
        DeviceTest::TearDown();
    }
};

// The structure every function travels in, and the header its buffer carries.
void expectPassThrough(const std::vector<uint8_t>& s, uint32_t size) {
    ASSERT_EQ(s.size(), 56u);
    EXPECT_EQ(s[0] | s[1] << 8, 56);  // Length
    EXPECT_EQ(s[2], 0);               // ScsiStatus
    EXPECT_EQ(s[3], 0);               // PathId
    EXPECT_EQ(s[4], 1);               // TargetId
    EXPECT_EQ(s[5], 0);               // Lun
    EXPECT_EQ(s[6], 10);              // CdbLength
    EXPECT_EQ(s[7], 0);               // SenseInfoLength
    EXPECT_EQ(s[8], 0x18);            // DataIn
    EXPECT_EQ(read32(s, 12), size);   // DataTransferLength
    EXPECT_EQ(read32(s, 16), 10u);    // TimeOutValue
    EXPECT_EQ(read32(s, 32), 0u);     // SenseInfoOffset
    EXPECT_EQ(s[36], 0xFF);           // Cdb[0]
    for (size_t i = 37; i < 52; ++i) EXPECT_EQ(s[i], 0) << "Cdb byte " << i - 36;
}

void expectHeader(const std::vector<uint8_t>& b, uint32_t function) {
    const uint8_t signature[] = {0, 0, 0, 0, '$', 'X', 'I', 'D', 'E', '$', 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < sizeof signature; ++i) EXPECT_EQ(b[i], signature[i]) << "header byte " << i;
    EXPECT_EQ(read32(b, 16), function);
    for (size_t i = 20; i < 28; ++i) EXPECT_EQ(b[i], 0) << "header byte " << i;
}

TEST_F(XideRequestTest, IdentifyAndSmartStatusBytesByDevice) {
    setUp();
    const struct {
        BYTE device;
        uint8_t driveHead;
    } cases[] = {{0, 0xA0}, {1, 0xB0}, {2, 0xA0}, {3, 0xB0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("device " + std::to_string(c.device));
        DeviceHandle* handle = device(c.device);
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(handle->kind, kKindXideRaid);
        BYTE data[512];
        std::memset(data, 0x5A, sizeof data);
        ASSERT_EQ(identify(handle, data), 0u);
        SimXideCounters counters = driver->counters();
        expectPassThrough(counters.lastPassThrough[23], 572);
        const std::vector<uint8_t>& b = counters.lastBuffer[23];
        ASSERT_EQ(b.size(), 572u);
        expectHeader(b, 23);
        EXPECT_EQ(b[28], c.device);
        EXPECT_EQ(read32(b, 32), 512u);
        EXPECT_EQ(b[36], 1);
        EXPECT_EQ(b[37], 1);
        EXPECT_EQ(b[52], c.driveHead);
        EXPECT_EQ(b[53], 0xEC);
        EXPECT_EQ(b[54], 0xFF);
        for (size_t i = 57; i < 569; ++i) ASSERT_EQ(b[i], 0x5A) << "the caller's data goes out at " << i;
        // The reply's data area comes back: the member's IDENTIFY data.
        std::string model;
        for (unsigned i = 0; i < 40; ++i) model += char(data[54 + (i ^ 1)]);
        EXPECT_EQ(model.substr(0, 8), "MEMBER " + std::to_string(c.device));

        DWORD exceeded = 7;
        ASSERT_EQ(smartStatus(handle, &exceeded), 0u);
        EXPECT_EQ(exceeded, 0u);
        counters = driver->counters();
        expectPassThrough(counters.lastPassThrough[21], 544);
        const std::vector<uint8_t>& s = counters.lastBuffer[21];
        expectHeader(s, 21);
        EXPECT_EQ(s[28], c.device);
        EXPECT_EQ(s[29], 0xDA);
        for (size_t i = 30; i < s.size(); ++i) ASSERT_EQ(s[i], 0) << "byte " << i;
        EXPECT_EQ(closeDeviceHandle(handle), 0u);
    }
    EXPECT_EQ(requests(kIoctlScsiPassThroughDirect), 8u);
    EXPECT_EQ(requests(kIoctlSmartRcvDriveData) + requests(kIoctlSmartSendDriveCommand), 0u);
}

TEST_F(XideRequestTest, ControllerFunctionsSetTheirFieldsAndLeaveTheCallersAlone) {
    setUp();
    DeviceHandle* handle = device(0);
    ASSERT_NE(handle, nullptr);
    // Function 1 with the caller's bytes around the header: only 4-10 and 16-19 are written, 60 is the index.
    std::vector<BYTE> drive(692, 0xC3);
    ASSERT_EQ(xideLogicalDrive(handle, 5, drive.data()), 0u);
    std::vector<uint8_t> sent = driver->counters().lastBuffer[1];
    expectPassThrough(driver->counters().lastPassThrough[1], 692);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i], 0xC3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&sent[4]), 7), std::string("$XIDE$\0", 7));
    for (size_t i = 11; i < 16; ++i) EXPECT_EQ(sent[i], 0xC3) << "byte " << i;
    EXPECT_EQ(read32(sent, 16), 1u);
    for (size_t i = 20; i < 60; ++i) EXPECT_EQ(sent[i], 0xC3) << "byte " << i;
    EXPECT_EQ(read32(sent, 60), 5u);
    for (size_t i = 64; i < 692; ++i) ASSERT_EQ(sent[i], 0xC3) << "byte " << i;

    std::vector<BYTE> info(136, 0), spares(1360, 0);
    ASSERT_EQ(xideControllerInfo(handle, info.data()), 0u);
    sent = driver->counters().lastBuffer[17];
    expectPassThrough(driver->counters().lastPassThrough[17], 136);
    expectHeader(sent, 17);
    EXPECT_EQ(read32(sent, 28), 2u);
    ASSERT_EQ(xideSpareList(handle, spares.data()), 0u);
    sent = driver->counters().lastBuffer[18];
    expectPassThrough(driver->counters().lastPassThrough[18], 1360);
    expectHeader(sent, 18);
    EXPECT_EQ(read32(sent, 28), 1u);
    EXPECT_EQ(closeDeviceHandle(handle), 0u);
}

// A driver that writes the given byte 29 into the function 21 reply, or nothing at all.
struct VerdictWriter : SimDevice {
    std::optional<uint8_t> byte29;
    DWORD deviceIoControl(DWORD code, const void* in, DWORD inLength, void*, DWORD, DWORD*) override {
        if (code != kIoctlScsiPassThroughDirect || inLength != 56) return ERROR_INVALID_FUNCTION;
        XideScsiPassThroughDirect s;
        std::memcpy(&s, in, sizeof s);
        if (byte29) static_cast<uint8_t*>(s.DataBuffer)[29] = *byte29;
        return 0;
    }
};

// Byte 29 of the function 21 reply is the verdict; anything else is no verdict, also when the driver wrote nothing.
TEST_F(XideRequestTest, SmartVerdictFromReplyByte29) {
    auto writer = std::make_shared<VerdictWriter>();
    simAddDevice(machine, "\\\\.\\PhysicalDrive7", writer);
    install();
    const struct {
        const char* name;
        std::optional<uint8_t> byte29;  // none: the driver leaves the request's 0xDA
        DWORD result;
        DWORD exceeded;
    } cases[] = {{"4", 4, 0, 0}, {"5", 5, 0, 1}, {"0xDA left", std::nullopt, 0xFFFFFFFFu, 0}, {"0", 0, 0xFFFFFFFFu, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writer->byte29 = c.byte29;
        DeviceHandle handle = {};
        ASSERT_EQ(openFile("\\\\.\\PhysicalDrive7", &handle.osHandle), 0u);
        handle.kind = kKindXideRaid;
        DWORD exceeded = 9;
        EXPECT_EQ(xideSmartStatus(&handle, &exceeded), c.result);
        EXPECT_EQ(exceeded, c.exceeded);
        EXPECT_EQ(closeFile(handle.osHandle), 0u);
    }
}

// Handles of other kinds carry no XIDE request: nothing reaches any device.
TEST_F(XideRequestTest, OtherKindsSendNothing) {
    setUp();
    DeviceHandle standard = {};
    standard.kind = kKindStandardIde;
    DeviceHandle csmi = {};
    csmi.kind = kKindCsmiRaid;
    for (DeviceHandle* h : {&standard, &csmi, static_cast<DeviceHandle*>(nullptr)}) {
        SCOPED_TRACE(h ? "kind " + std::to_string(h->kind) : std::string("null handle"));
        std::vector<BYTE> buffer(1360, 0);
        BYTE data[512] = {};
        DWORD exceeded = 3;
        EXPECT_EQ(xideRequest(h, 17, 136, buffer.data()), 0xFFFFFFFFu);
        EXPECT_EQ(xideControllerInfo(h, buffer.data()), 0xFFFFFFFFu);
        EXPECT_EQ(xideSpareList(h, buffer.data()), 0xFFFFFFFFu);
        EXPECT_EQ(xideLogicalDrive(h, 0, buffer.data()), 0xFFFFFFFFu);
        EXPECT_EQ(xideIdentify(h, data), 0xFFFFFFFFu);
        EXPECT_EQ(xideSmartStatus(h, &exceeded), 0xFFFFFFFFu);
        EXPECT_EQ(exceeded, 0u);
        for (BYTE b : buffer) ASSERT_EQ(b, 0) << "the buffer stays untouched";
    }
    EXPECT_EQ(requests(kIoctlScsiPassThroughDirect), 0u);
}

// A kind 3 handle with no buffer to fill: every function answers 0xFFFFFFFF and sends nothing, where a request
// would have the driver write into nothing.
TEST_F(XideRequestTest, NullBuffersSendNothing) {
    setUp();
    DeviceHandle* h = device(0);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->kind, kKindXideRaid);
    const unsigned before = requests(kIoctlScsiPassThroughDirect);
    EXPECT_EQ(xideRequest(h, 17, 136, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(xideControllerInfo(h, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(xideSpareList(h, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(xideLogicalDrive(h, 0, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(xideIdentify(h, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(xideSmartStatus(h, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(requests(kIoctlScsiPassThroughDirect), before);
    EXPECT_TRUE(driver->counters().functions.empty());
    // The same handle with buffers is answered.
    std::vector<BYTE> buffer(136, 0);
    EXPECT_EQ(xideControllerInfo(h, buffer.data()), 0u);
    EXPECT_EQ(requests(kIoctlScsiPassThroughDirect), before + 1);
    closeDeviceHandle(h);
}

// Member disks answer IDENTIFY and their SMART verdict; a device without a disk or a failing request answers no.
TEST_F(XideRequestTest, MemberVerdictsAndMissingDevices) {
    SimXideDescription d;
    d.members[0] = member("GOOD");
    d.members[1] = member("TIRED", SimSmartVerdict::exceeded);
    d.members[2] = member("BROKEN", SimSmartVerdict::failing);
    d.members[3] = nullptr;
    simAddPort(machine, 2, "MegaIDE");
    SimPhysicalDriveDescription drive;
    drive.port = 2;
    simAddPhysicalDrive(machine, 0, drive);
    driver = simAddXideDriver(machine, 2, d);
    install();
    const struct {
        BYTE device;
        DWORD identifyResult;
        DWORD smartResult;
        DWORD exceeded;
    } cases[] = {{0, 0, 0, 0}, {1, 0, 0, 1}, {2, 0, 31, 0}, {3, 1117, 1117, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("device " + std::to_string(c.device));
        DeviceHandle* handle = device(c.device);
        ASSERT_NE(handle, nullptr);
        BYTE data[512] = {};
        DWORD exceeded = 0;
        EXPECT_EQ(identify(handle, data), c.identifyResult);
        EXPECT_EQ(smartStatus(handle, &exceeded), c.smartResult);
        EXPECT_EQ(exceeded, c.exceeded);
        // The wear gauge's pass-through never reaches a member disk.
        BYTE pt[560] = {};
        EXPECT_EQ(ataPassThrough(handle, pt, 48, pt, sizeof pt), DWORD(ERROR_INVALID_FUNCTION));
        closeDeviceHandle(handle);
    }
    EXPECT_EQ(driver->counters().functions[23], 4u);
    EXPECT_EQ(driver->counters().functions[21], 4u);
}

// The driver's fixed answers to requests it cannot take, each counted: 87 for what is not a pass-through
// structure, 1 for what is not its vendor request.
TEST_F(XideRequestTest, MalformedRequestsAreRefusedAndCounted) {
    setUp();
    DeviceHandle* handle = device(0);
    ASSERT_NE(handle, nullptr);
    auto good = [](std::vector<BYTE>& buffer, DWORD function, DWORD size) {
        buffer.assign(size, 0);
        std::memcpy(&buffer[4], "$XIDE$", 7);
        buffer[16] = BYTE(function);
        if (function == 21) buffer[29] = 0xDA;
    };
    const struct {
        const char* name;
        DWORD expected;
        std::function<void(XideScsiPassThroughDirect&, std::vector<BYTE>&, DWORD&)> spoil;
    } cases[] = {
        {"Length 44", 87, [](XideScsiPassThroughDirect& s, std::vector<BYTE>&, DWORD&) { s.Length = 44; }},
        {"output length 48", 87, [](XideScsiPassThroughDirect&, std::vector<BYTE>&, DWORD& out) { out = 48; }},
        {"no signature", 1, [](XideScsiPassThroughDirect&, std::vector<BYTE>& b, DWORD&) { b[5] = 'x'; }},
        {"DataIn 1", 1, [](XideScsiPassThroughDirect& s, std::vector<BYTE>&, DWORD&) { s.DataIn = 1; }},
        {"length of another function", 1,
         [](XideScsiPassThroughDirect& s, std::vector<BYTE>&, DWORD&) { s.DataTransferLength = 572; }},
        {"unknown function", 1, [](XideScsiPassThroughDirect&, std::vector<BYTE>& b, DWORD&) { b[16] = 99; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BYTE> buffer;
        good(buffer, 21, 544);
        XideScsiPassThroughDirect s = {};
        s.Length = 56;
        s.CdbLength = 10;
        s.DataIn = 0x18;
        s.DataTransferLength = 544;
        s.TimeOutValue = 10;
        s.DataBuffer = buffer.data();
        s.Cdb[0] = 0xFF;
        DWORD outLength = 56;
        c.spoil(s, buffer, outLength);
        EXPECT_EQ(deviceControl(handle->osHandle, kIoctlScsiPassThroughDirect, &s, 56, &s, outLength, nullptr),
                  c.expected);
        EXPECT_EQ(buffer[29], 0xDA) << "nothing answered";
    }
    SimXideCounters counters = driver->counters();
    EXPECT_EQ(counters.malformed, std::size(cases));
    EXPECT_TRUE(counters.functions.empty());
    driver->resetCounters();
    closeDeviceHandle(handle);
}

// Requests on the port device reach the same driver: the handle the RAID placeholder's address opens.
TEST_F(XideRequestTest, PortDeviceAnswersControllerInformation) {
    SimXideDescription d;
    d.info.pciBus = 2;
    d.info.pciDevice = 5;
    d.info.pciFunction = 1;
    d.info.pciId = 0x00E81D5Au;
    setUp(d);
    DeviceHandle* port = nullptr;
    ASSERT_EQ(openScsiPortAddress(2, 0, 15, 0, &port), 0u);
    ASSERT_EQ(port->kind, kKindXideRaid);
    std::vector<BYTE> info(136, 0);
    ASSERT_EQ(xideControllerInfo(port, info.data()), 0u);
    std::vector<uint8_t> reply(info.begin(), info.end());
    EXPECT_EQ(read32(reply, 28), 1u);
    EXPECT_EQ(reply[72], 2);
    EXPECT_EQ(reply[73], 5);
    EXPECT_EQ(reply[74], 1);
    EXPECT_EQ(read32(reply, 76), 0x00E81D5Au);
    EXPECT_EQ(driver->counters().lastPassThrough[17][4], 15) << "the placeholder's target";
    EXPECT_EQ(requests("\\\\.\\Scsi2:", kIoctlScsiPassThroughDirect), 1u);
    closeDeviceHandle(port);
}

}  // namespace
