// One reply fuzzer: the example machine, the control codes whose replies the input rewrites, and whether the
// sub-service polls (hot-plug reconciliation and a refresh on the worker) after its start-up.
#pragma once

#include <cstdint>
#include <set>

#include "device/device_codes.h"
#include "platform/csmi_layout.h"
#include "reply_mutator.h"

#define VLMIDE_REPLY_FUZZER(machineName, poll, ...)                                             \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {                   \
        static SimMachine* machine = fuzzMachine(machineName, std::set<uint32_t>{__VA_ARGS__}); \
        fuzzSetInput(data, size);                                                               \
        fuzzRunSubService(machine, poll);                                                       \
        return 0;                                                                               \
    }
