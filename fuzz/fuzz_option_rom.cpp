// Option ROM windows of physical memory, as the RAID controller identification scans them for the version
// marker: the input's bytes replace the windows' bytes in address order (what it does not reach stays).
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "fuzz_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SimMachine* machine = fuzzMachine("ide-raid-machine.json", {0xFFFFFFFFu});
    static const std::map<uint32_t, std::vector<uint8_t>> original = machine->physicalMemory;
    machine->physicalMemory = original;
    size_t at = 0;
    for (auto& [address, bytes] : machine->physicalMemory) {
        size_t n = std::min(bytes.size(), size - at);
        std::memcpy(bytes.data(), data + at, n);
        at += n;
    }
    fuzzSetInput(nullptr, 0);
    fuzzRunSubService(machine, false);
    return 0;
}
