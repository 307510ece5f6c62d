// The walk of the inquiry data chains (firstInquiryEntry, nextInquiryEntry, findInquiryEntry) on one
// IOCTL_SCSI_GET_INQUIRY_DATA buffer of its 4096 bytes: every bus the buffer names, every entry of its chain read
// whole, as ATAPI discovery reads it (its head, and the standard inquiry data behind it).
#include <cstdint>

#include "discovery/inquiry_chain.h"
#include "exact_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ExactBuffer buffer(data, size, kInquiryBufferSize);
    const BYTE* bytes = buffer.get();
    volatile unsigned sink = 0;
    // The bus count is one byte; the bus data behind it must lie inside the buffer too.
    DWORD buses = bytes[kInquiryNumberOfBuses];
    for (DWORD bus = 0; bus < buses && inquiryBusOffsetAt(bus) + kInquiryBusDataSize <= kInquiryBufferSize; ++bus) {
        InquiryChain chain;
        for (const BYTE* entry = firstInquiryEntry(&chain, bytes, bus); entry != nullptr;
             entry = nextInquiryEntry(&chain)) {
            sink = sink + touch(entry, kInquiryEntrySize) + peripheralType(entry) + removableMedium(entry);
        }
        if (const BYTE* entry = findInquiryEntry(bytes, bus, 1, 0)) sink = sink + touch(entry, kInquiryEntrySize);
    }
    return 0;
}
