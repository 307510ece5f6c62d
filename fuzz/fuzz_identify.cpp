// IDENTIFY DEVICE into buildDisk: the first 512 bytes of the input are every disk's IDENTIFY data (on IDE
// channels, storage-port adapters and CSMI phys alike); the rest rewrites the SMART driver's replies around it.
#include <algorithm>
#include <cstring>

#include "ata/ata_disk_model.h"
#include "fuzz_replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SimMachine* machine = fuzzMachine("example-machine.json", {kIoctlSmartRcvDriveData});
    std::array<uint8_t, 512> identify{};
    size_t used = std::min<size_t>(size, identify.size());
    std::memcpy(identify.data(), data, used);
    for (auto& [name, disk] : machine->ataDisks)
        disk->change([&](SimAtaDiskDescription& d) { d.rawIdentify = identify; });
    fuzzSetInput(data + used, size - used);
    fuzzRunSubService(machine, false);
    return 0;
}
