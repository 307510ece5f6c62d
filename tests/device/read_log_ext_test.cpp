// The READ LOG EXT request: its bytes, what a disk's logs answer through a physical drive, and that a page is
// found only inside the request whatever length and offset the reply claims.
#include <cstring>
#include <vector>

#include "device/device_access.h"
#include "device/device_codes.h"
#include "device/read_log_ext.h"
#include "device_fixture.h"

namespace {

std::vector<uint8_t> expectedRequest(uint8_t logAddress) {
    std::vector<uint8_t> r(560, 0);
    r[0] = 48;    // Length
    r[2] = 0x0A;  // AtaFlags: data in, 48-bit command
    r[9] = 0x02;  // DataTransferLength 512
    r[12] = 10;   // TimeOutValue
    r[24] = 48;   // DataBufferOffset
    r[41] = 1;    // sector count: one page
    r[42] = logAddress;
    r[46] = 0x2F;  // READ LOG EXT
    return r;
}

TEST(ReadLogExtRequest, Bytes) {
    for (int address : {0x00, 0x01, 0x30, 0xB6, 0xFF}) {
        SCOPED_TRACE(address);
        std::vector<uint8_t> request(560, 0xEE);
        buildReadLogExt(request.data(), uint8_t(address));
        EXPECT_EQ(request, expectedRequest(uint8_t(address)));
    }
}

std::vector<uint8_t> page(uint8_t seed) {
    std::vector<uint8_t> bytes(512);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(seed + i * 7);
    return bytes;
}

class ReadLogExtTest : public DeviceTest {};

TEST_F(ReadLogExtTest, PagesThroughAPhysicalDrive) {
    machine.version = 6;
    addPort(0, "Atapi", 11);
    SimAtaDiskDescription d;
    d.logs[0xB6] = page(3);
    std::vector<uint8_t> twoPages = page(9);
    std::vector<uint8_t> second = page(40);
    twoPages.insert(twoPages.end(), second.begin(), second.end());
    d.logs[0x30] = twoPages;
    auto disk = std::make_shared<SimAtaDisk>(d);
    auto drive = addDrive(0, 0, 0, disk);
    addDrive(1, 0, 1, std::make_shared<SimAtaDisk>());  // no logs described
    install();
    DeviceHandle* handle = nullptr;
    ASSERT_EQ(openPhysicalDrive(0, &handle), 0u);
    EXPECT_EQ(handle->kind, kKindStoragePort);

    std::vector<uint8_t> request(560);
    const BYTE* found = nullptr;
    DWORD length = 0;
    buildReadLogExt(request.data(), 0xB6);
    ASSERT_EQ(ataPassThrough(handle, request.data(), kReadLogExtInLength, request.data(), kReadLogExtRequestSize), 0u);
    EXPECT_EQ(drive->lastInput(kIoctlAtaPassThrough).size(), 48u);
    ASSERT_EQ(readLogExtPage(request.data(), &found, &length), 0u);
    EXPECT_EQ(length, 512u);
    EXPECT_EQ(found, request.data() + 48);
    EXPECT_EQ(std::vector<uint8_t>(found, found + length), page(3));

    // The log directory: version 1, then the page count of each log.
    buildReadLogExt(request.data(), 0);
    ASSERT_EQ(ataPassThrough(handle, request.data(), 48, request.data(), 560), 0u);
    ASSERT_EQ(readLogExtPage(request.data(), &found, &length), 0u);
    EXPECT_EQ(found[0], 1);
    EXPECT_EQ(found[2 * 0x30], 2);
    EXPECT_EQ(found[2 * 0xB6], 1);
    EXPECT_EQ(found[2 * 0x31], 0);

    // A log the disk does not keep: the command is aborted, nothing transferred.
    buildReadLogExt(request.data(), 0x31);
    ASSERT_EQ(ataPassThrough(handle, request.data(), 48, request.data(), 560), 0u);
    EXPECT_EQ(readLogExtPage(request.data(), &found, &length), 0xFFFFFFFFu);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(disk->logReads()[0x31], 1u);
    EXPECT_EQ(closeDeviceHandle(handle), 0u);

    ASSERT_EQ(openPhysicalDrive(1, &handle), 0u);
    buildReadLogExt(request.data(), 0);
    ASSERT_EQ(ataPassThrough(handle, request.data(), 48, request.data(), 560), 0u);
    EXPECT_EQ(readLogExtPage(request.data(), &found, &length), 0xFFFFFFFFu) << "no logs: not even a directory";
    EXPECT_EQ(closeDeviceHandle(handle), 0u);
}

// Whatever length and offset the driver writes back, the page lies inside the 560 bytes or is not found.
TEST(ReadLogExtReply, BoundedByTheRequest) {
    const struct {
        DWORD transferred;
        unsigned long long offset;
        DWORD result;
    } cases[] = {
        {512, 48, 0},
        {1, 48, 0},
        {460, 100, 0},
        {0, 48, 0xFFFFFFFFu},
        {513, 48, 0xFFFFFFFFu},
        {512, 49, 0xFFFFFFFFu},
        {1, 560, 0xFFFFFFFFu},
        {16, 0, 0xFFFFFFFFu},
        {16, 47, 0xFFFFFFFFu},
        {0xFFFFFFFFu, 48, 0xFFFFFFFFu},
        {16, 0xFFFFFFFFFFFFFFF0ull, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.transferred) + " at " + std::to_string(c.offset));
        std::vector<uint8_t> request(560, 0);
        buildReadLogExt(request.data(), 0xB6);
        std::memcpy(request.data() + 8, &c.transferred, 4);
        std::memcpy(request.data() + 24, &c.offset, 8);
        const BYTE* found = nullptr;
        DWORD length = 99;
        EXPECT_EQ(readLogExtPage(request.data(), &found, &length), c.result);
        if (c.result == 0) {
            EXPECT_EQ(found, request.data() + c.offset);
            EXPECT_EQ(length, c.transferred);
        } else {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(length, 0u);
        }
    }
}

}  // namespace
