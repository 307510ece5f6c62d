// The reply bytes of a decoder fuzzer in a heap block of exactly the size the decoder is given, so that a read
// past it is a heap-buffer-overflow at once under AddressSanitizer (a buffer with room to spare would hide it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

struct ExactBuffer {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size;
    // size bytes: the input's first ones, zero after the input's end.
    ExactBuffer(const uint8_t* data, size_t dataSize, size_t size)
        : bytes(new uint8_t[size > 0 ? size : 1]), size(size) {
        std::memset(bytes.get(), 0, size > 0 ? size : 1);
        std::memcpy(bytes.get(), data, dataSize < size ? dataSize : size);
    }
    uint8_t* get() { return bytes.get(); }
};

// Reads every byte of a block the decoder handed back, as its callers read them, so that a block reaching past the
// buffer faults here and not only where a caller happens to look.
inline unsigned touch(const uint8_t* block, size_t size) {
    unsigned sum = 0;
    for (size_t i = 0; i < size; ++i) sum += block[i];
    return sum;
}
