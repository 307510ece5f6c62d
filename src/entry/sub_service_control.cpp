#include <atomic>

#include "entry/sub_service.h"

namespace {
SubServiceContext g_context;
}

SubServiceContext* subServiceContext() { return &g_context; }

DWORD loadShared(const DWORD& field) { return std::atomic_ref<const DWORD>(field).load(std::memory_order_acquire); }

void storeShared(DWORD& field, DWORD value) { std::atomic_ref<DWORD>(field).store(value, std::memory_order_release); }

HandOver loadHandOver(const SubServiceContext* context) {
    uint64_t word = std::atomic_ref<const uint64_t>(context->handOver).load(std::memory_order_acquire);
    return HandOver{static_cast<DWORD>(word >> 32), static_cast<DWORD>(word)};
}

void storeHandOver(SubServiceContext* context, HandOver handOver) {
    uint64_t word = (static_cast<uint64_t>(handOver.sequence) << 32) | handOver.command;
    std::atomic_ref<uint64_t>(context->handOver).store(word, std::memory_order_release);
}

extern "C" DWORD SubServiceControl(WORD code, void* parameter) {
    SubServiceContext* context = subServiceContext();
    switch (code) {
        case kControlStart:
            // A host that passes no key gets the error back; nothing is stopped, cleared or read.
            if (parameter == nullptr) return ERROR_INVALID_PARAMETER;
            return startSubService(context, static_cast<HKEY*>(parameter));
        case kControlStartPolling:
        case kControlStopPolling:
        case kControlPollNow:
            // Without a monitored disk there is no worker to hand anything to.
            if (monitoredDisks(&context->dataSet) == 0) return 0;
            return sendWorkerCommand(context, code);
        case kControlStop: return stopSubService(context);
        default:
            // Code 0 and every code above 5: nothing, and the parameter is not read.
            return 0;
    }
}
