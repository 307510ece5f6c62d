// Little- and big-endian fields of the layouts the system reads and writes (driver requests and replies, IDENTIFY
// data, log pages), byte by byte, so that no field is read through a misaligned pointer and the result does not
// depend on the host's byte order. Every layout's accessors are written over these.
#pragma once

#include <cstdint>

inline uint16_t readLe16(const void* buffer, uint32_t offset) {
    const uint8_t* b = static_cast<const uint8_t*>(buffer) + offset;
    return uint16_t(b[0] | b[1] << 8);
}
inline uint32_t readLe32(const void* buffer, uint32_t offset) {
    const uint8_t* b = static_cast<const uint8_t*>(buffer) + offset;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}
inline uint64_t readLe64(const void* buffer, uint32_t offset) {
    return uint64_t(readLe32(buffer, offset)) | uint64_t(readLe32(buffer, offset + 4)) << 32;
}
inline void writeLe16(void* buffer, uint32_t offset, uint16_t value) {
    uint8_t* b = static_cast<uint8_t*>(buffer) + offset;
    b[0] = uint8_t(value);
    b[1] = uint8_t(value >> 8);
}
inline void writeLe32(void* buffer, uint32_t offset, uint32_t value) {
    uint8_t* b = static_cast<uint8_t*>(buffer) + offset;
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(value >> (8 * i));
}
inline void writeLe64(void* buffer, uint32_t offset, uint64_t value) {
    writeLe32(buffer, offset, uint32_t(value));
    writeLe32(buffer, offset + 4, uint32_t(value >> 32));
}
// Big-endian: the vendor wear log's counters, high byte first.
inline uint16_t readBe16(const void* buffer, uint32_t offset) {
    const uint8_t* b = static_cast<const uint8_t*>(buffer) + offset;
    return uint16_t(b[0] << 8 | b[1]);
}
