// Walking the chains of inquiry entries in the buffer a SCSI port driver filled. The offsets that link the chains
// come from the driver: an entry is read only when it lies whole inside the buffer, and a chain ends at the first
// entry that does not, at an offset it already visited, or after as many entries as the buffer could hold apart.
#pragma once

#include "device/inquiry_layout.h"

constexpr DWORD kInquiryChainMaxEntries = kInquiryBufferSize / kInquiryEntrySize;

struct InquiryChain {
    const BYTE* buffer;  // kInquiryBufferSize bytes
    DWORD next;          // offset of the entry the walk reads next; 0 when the chain has ended
    DWORD visitedCount;
    DWORD visited[kInquiryChainMaxEntries];
};

// Starts the walk of a bus's chain and returns its first entry, or null when the bus has none the walk may read.
// bus must be below the buffer's NumberOfBuses.
const BYTE* firstInquiryEntry(InquiryChain* chain, const BYTE* buffer, DWORD bus);
// The following entry of the chain, or null at its end.
const BYTE* nextInquiryEntry(InquiryChain* chain);

// The first entry on the bus's chain with the given target id and logical unit, or null. Its standard inquiry data
// is at kEntryInquiryData and its DeviceClaimed byte at kEntryDeviceClaimed.
const BYTE* findInquiryEntry(const BYTE* buffer, DWORD bus, BYTE targetId, BYTE lun);

inline BYTE peripheralType(const BYTE* entry) { return entry[kEntryPeripheral] & kPeripheralTypeMask; }
inline bool removableMedium(const BYTE* entry) { return (entry[kEntryRemovable] & kRemovableBit) != 0; }
