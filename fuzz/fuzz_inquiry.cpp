// The inquiry data chains of the SCSI ports (IOCTL_SCSI_GET_INQUIRY_DATA), as ATAPI discovery walks them. The
// input's first byte is a length n and the next n bytes the standard inquiry data of every device in the chains
// (0: the example's own); the rest rewrites the chains' replies around them.
#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "fuzz_replies.h"
#include "scsi/scsi_port_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static SimMachine* machine = fuzzMachine("example-machine.json", {kIoctlScsiGetInquiryData});
    static std::map<std::shared_ptr<SimScsiPort>, SimInquiryData> original;
    if (original.empty()) {
        for (auto& [path, device] : machine->devices)
            if (auto port = std::dynamic_pointer_cast<SimScsiPort>(fuzzInner(device)))
                original[port] = port->description().inquiry;
    }
    size_t length = size == 0 ? 0 : std::min<size_t>(data[0], size - 1);
    std::vector<uint8_t> inquiry(data + (size ? 1 : 0), data + (size ? 1 : 0) + length);
    for (auto& entry : original) {
        const SimInquiryData& chains = entry.second;
        entry.first->change([&](SimScsiPortDescription& d) {
            d.inquiry = chains;
            if (length == 0) return;
            for (auto& bus : d.inquiry.buses)
                for (SimInquiryEntry& device : bus) device.inquiry = inquiry;
        });
    }
    size_t used = size == 0 ? 0 : 1 + length;
    fuzzSetInput(data + used, size - used);
    fuzzRunSubService(machine, false);
    return 0;
}
