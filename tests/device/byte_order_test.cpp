// The one byte-order header every layout reads and writes through: fields at any offset (device replies put them
// at odd ones), little-endian for the drivers' layouts and IDENTIFY data, big-endian for the wear log's counters.
#include <gtest/gtest.h>

#include "platform/byte_order.h"

namespace {

TEST(ByteOrder, FieldsAtAnyOffsetInBothOrders) {
    const uint8_t bytes[] = {0xEE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};
    EXPECT_EQ(0x0201u, readLe16(bytes, 1));
    EXPECT_EQ(0x04030201u, readLe32(bytes, 1));
    EXPECT_EQ(0x0807060504030201ull, readLe64(bytes, 1));
    EXPECT_EQ(0x0102u, readBe16(bytes, 1));
    EXPECT_EQ(0xFF08u, readLe16(bytes, 8));
}

TEST(ByteOrder, WritesTouchOnlyTheirBytes) {
    uint8_t bytes[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    writeLe32(bytes, 3, 0x11223344u);
    writeLe16(bytes, 1, 0x5566u);
    const uint8_t expected[8] = {0xAA, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xAA};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(expected[i], bytes[i]) << i;
    EXPECT_EQ(0x11223344u, readLe32(bytes, 3));
}

}  // namespace
