#include "reply_mutator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "entry/sub_service.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "vlwin32.h"

namespace {

std::mutex gInputLock;
const uint8_t* gData = nullptr;
size_t gLeft = 0;

unsigned takeNumber(size_t bytes) {
    std::string b;
    fuzzTake(bytes, &b);
    unsigned value = 0;
    for (unsigned char c : b) value = (value << 8) | c;
    return value;
}

// One reply rewritten by the next instruction of the input: a mode byte, then its operands.
//   0: as the device answered     1: bytes at an offset     2: the returned count
//   3: the whole reply replaced   4: the request succeeds with the reply as it is
DWORD rewrite(DWORD error, void* out, DWORD outLength, DWORD* returned) {
    std::string mode;
    if (!fuzzTake(1, &mode) || out == nullptr || outLength == 0) return error;
    auto* o = static_cast<uint8_t*>(out);
    switch (static_cast<uint8_t>(mode[0]) % 5) {
        case 1: {
            DWORD offset = takeNumber(2) % outLength;
            std::string bytes;
            fuzzTake(takeNumber(1), &bytes);
            DWORD n = std::min<DWORD>(static_cast<DWORD>(bytes.size()), outLength - offset);
            std::memcpy(o + offset, bytes.data(), n);
            *returned = std::max(*returned, offset + n);
            return 0;
        }
        case 2: *returned = std::min<DWORD>(takeNumber(2), outLength); return error;
        case 3: {
            std::string bytes;
            fuzzTake(std::min<DWORD>(takeNumber(2), outLength), &bytes);
            std::memcpy(o, bytes.data(), bytes.size());
            *returned = static_cast<DWORD>(bytes.size());
            return 0;
        }
        case 4: return 0;
        default: return error;
    }
}

struct MutatingDevice : SimDevice {
    std::shared_ptr<SimDevice> inner;
    std::set<uint32_t> codes;

    bool chosen(DWORD code) const { return codes.empty() || codes.count(code) != 0; }
    DWORD open() override { return inner->open(); }
    void close() override { inner->close(); }
    DWORD deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned) override {
        DWORD error = inner->deviceIoControl(code, in, inLength, out, outLength, returned);
        return chosen(code) ? rewrite(error, out, outLength, returned) : error;
    }
    NTSTATUS ntDeviceIoControl(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                               ULONG_PTR* information) override {
        NTSTATUS status = inner->ntDeviceIoControl(code, in, inLength, out, outLength, information);
        if (!chosen(code)) return status;
        DWORD returned = static_cast<DWORD>(*information);
        DWORD error = rewrite(status == 0 ? 0 : 1, out, outLength, &returned);
        *information = returned;
        return error == 0 ? 0 : status;
    }
};

HKEY gHost = nullptr;

void writeHostKey() {
    HKEY config = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VelmarStorage\\fuzz\\VLMIDE", 0, nullptr, REG_OPTION_VOLATILE,
                    KEY_ALL_ACCESS, nullptr, &config, nullptr);
    DWORD timeoutMs = 3600000;
    RegSetValueExA(config, "Timeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&timeoutMs), 4);
    RegCloseKey(config);
    RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VelmarStorage\\fuzz", &gHost);
}

}  // namespace

void fuzzSetInput(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(gInputLock);
    gData = data;
    gLeft = size;
}

bool fuzzTake(size_t n, std::string* bytes) {
    std::lock_guard<std::mutex> guard(gInputLock);
    bytes->clear();
    if (gLeft == 0) return false;
    n = std::min(n, gLeft);
    bytes->assign(reinterpret_cast<const char*>(gData), n);
    gData += n;
    gLeft -= n;
    return true;
}

SimMachine* fuzzMachine(const std::string& name, const std::set<uint32_t>& codes) {
    static std::map<std::string, std::unique_ptr<SimMachine>> machines;
    auto& machine = machines[name];
    if (machine) return machine.get();
    std::string error;
    machine = simLoadMachineFile(std::string(VLMIDE_SOURCE_DIR) + "/examples/" + name, error);
    if (!machine) {
        std::fprintf(stderr, "fuzz: %s\n", error.c_str());
        std::abort();
    }
    for (auto& [path, device] : machine->devices) {
        auto wrapper = std::make_shared<MutatingDevice>();
        wrapper->inner = device;
        wrapper->codes = codes;
        device = wrapper;
    }
    if (simInstallMachine(machine.get()) != 0) std::abort();
    writeHostKey();
    return machine.get();
}

std::shared_ptr<SimDevice> fuzzInner(const std::shared_ptr<SimDevice>& device) {
    auto wrapper = std::dynamic_pointer_cast<MutatingDevice>(device);
    return wrapper ? wrapper->inner : device;
}

void fuzzRunSubService(SimMachine* machine, bool poll) {
    if (simCurrentMachine() != machine) simInstallMachine(machine);
    SubServiceControl(1, &gHost);
    if (poll) {
        SubServiceControl(2, nullptr);
        SubServiceControl(5, nullptr);
    }
    SubServiceControl(4, nullptr);
    simClearEvents();
}
