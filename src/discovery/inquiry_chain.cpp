#include "discovery/inquiry_chain.h"

namespace {

const BYTE* enter(InquiryChain* chain, DWORD offset) {
    chain->next = 0;
    if (offset == 0 || offset > kInquiryBufferSize - kInquiryEntrySize) return nullptr;
    if (chain->visitedCount == kInquiryChainMaxEntries) return nullptr;
    for (DWORD i = 0; i < chain->visitedCount; ++i)
        if (chain->visited[i] == offset) return nullptr;  // a chain looping back
    chain->visited[chain->visitedCount++] = offset;
    const BYTE* entry = chain->buffer + offset;
    chain->next = readLe32(entry, kEntryNextInquiryDataOffset);
    return entry;
}

}  // namespace

const BYTE* firstInquiryEntry(InquiryChain* chain, const BYTE* buffer, DWORD bus) {
    chain->buffer = buffer;
    chain->visitedCount = 0;
    return enter(chain, readLe32(buffer, inquiryBusOffsetAt(bus)));
}

const BYTE* nextInquiryEntry(InquiryChain* chain) { return enter(chain, chain->next); }

const BYTE* findInquiryEntry(const BYTE* buffer, DWORD bus, BYTE targetId, BYTE lun) {
    InquiryChain chain;
    for (const BYTE* entry = firstInquiryEntry(&chain, buffer, bus); entry != nullptr;
         entry = nextInquiryEntry(&chain)) {
        if (entry[kEntryTargetId] == targetId && entry[kEntryLun] == lun) return entry;
    }
    return nullptr;
}
