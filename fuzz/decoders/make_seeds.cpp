// Writes the seed corpus of the decoder fuzzers: the replies that the devices of the example machines and of the
// test machines give the sub-service during a start-up, a start of polling and a poll, each cut to what its
// decoder is handed. Run it from the source tree after changing a machine's devices, and commit what it writes:
//   build/native-fuzz/fuzz/make_seeds fuzz/corpus
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "device/device_codes.h"
#include "device/identify_layout.h"
#include "device/inquiry_layout.h"
#include "device/read_log_ext.h"
#include "device/smart_layout.h"
#include "discovery/option_rom.h"
#include "entry/sub_service.h"
#include "machine/machine_file.h"
#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "platform/csmi_layout.h"
#include "platform/vlstrutl.h"
#include "vlwin32.h"

namespace {

// target name to its seeds, each kept once.
std::map<std::string, std::set<std::string>> g_seeds;

void keep(const std::string& target, const uint8_t* bytes, size_t size) {
    g_seeds[target].insert(std::string(reinterpret_cast<const char*>(bytes), size));
}

uint32_t read32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void record(DWORD code, const void* out, DWORD returned) {
    const auto* o = static_cast<const uint8_t*>(out);
    if (out == nullptr) return;
    if (code == kIoctlScsiGetInquiryData && returned > 0) keep("fuzz_inquiry_chain", o, returned);
    if (code == kIoctlSmartRcvDriveData && returned >= kSmartIdentifyOutSize)
        keep("fuzz_identify_data", o + kSmartOutData, kIdentifyDataSize);
    if (code == kIoctlAtaPassThrough && returned >= kReadLogExtRequestSize)
        keep("fuzz_wear_log_page", o + kAtaPtSize, kLogPageSize);
    if (code == kIoctlScsiMiniport && returned >= kCsmiRaidConfigDrives &&
        read32(o + kCsmiHeaderControlCode) == kCsmiGetRaidConfig) {
        // The decoder's input: uMaxDrivesPerSet, then the buffer. The buffer's room gives the count back.
        DWORD room = (returned - kCsmiRaidConfigDrives) / kCsmiRaidDriveSize;
        std::string seed(1, static_cast<char>(room > 255 ? 255 : room));
        seed.append(reinterpret_cast<const char*>(o), returned);
        g_seeds["fuzz_csmi_raid_config"].insert(seed);
    }
}

struct RecordingDevice : SimDevice {
    std::shared_ptr<SimDevice> inner;
    DWORD open() override { return inner->open(); }
    void close() override { inner->close(); }
    DWORD deviceIoControl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength,
                          DWORD* returned) override {
        DWORD error = inner->deviceIoControl(code, in, inLength, out, outLength, returned);
        if (error == 0) record(code, out, outLength);
        return error;
    }
    NTSTATUS ntDeviceIoControl(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
                               ULONG_PTR* information) override {
        NTSTATUS status = inner->ntDeviceIoControl(code, in, inLength, out, outLength, information);
        if (status == 0) record(code, out, outLength);
        return status;
    }
};

void runMachine(const std::filesystem::path& file, HKEY host) {
    std::string error;
    std::unique_ptr<SimMachine> machine = simLoadMachineFile(file.string(), error);
    if (!machine) {
        std::fprintf(stderr, "make_seeds: %s: %s\n", file.c_str(), error.c_str());
        return;
    }
    for (auto& [path, device] : machine->devices) {
        auto wrapper = std::make_shared<RecordingDevice>();
        wrapper->inner = device;
        device = wrapper;
    }
    if (simInstallMachine(machine.get()) != 0) return;
    SubServiceControl(1, &host);
    SubServiceControl(2, nullptr);
    SubServiceControl(5, nullptr);
    SubServiceControl(4, nullptr);
    // The option ROMs of the machine's physical memory, each window as the scan reads it.
    for (DWORD address = kRomAreaStart; address < kRomAreaEnd; address += kRomStep) {
        std::vector<uint8_t> window(kRomWindowSize);
        if (ReadPhysMem(address, kRomWindowSize, window.data()) != 0) continue;
        if (window[0] != 0x55 || window[1] != 0xAA) continue;
        // The ROM's own length (byte 2, in 512-byte blocks) is what the marker search reaches; cut there.
        size_t length = window[2] != 0 ? window[2] * 512u : 512u;
        keep("fuzz_rom_window", window.data(), length < window.size() ? length : window.size());
    }
    simUninstallMachine();
    simClearEvents();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds CORPUS-DIRECTORY\n");
        return 2;
    }
    HKEY config = nullptr, host = nullptr;
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VelmarStorage\\seeds\\VLMIDE", 0, nullptr, REG_OPTION_VOLATILE,
                    KEY_ALL_ACCESS, nullptr, &config, nullptr);
    DWORD timeoutMs = 3600000;
    RegSetValueExA(config, "Timeout", 0, REG_DWORD, reinterpret_cast<BYTE*>(&timeoutMs), 4);
    RegCloseKey(config);
    RegOpenKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\VelmarStorage\\seeds", &host);
    std::vector<std::filesystem::path> files;
    for (const char* folder : {"examples", "tests/machines"})
        for (const auto& entry : std::filesystem::directory_iterator(std::string(VLMIDE_SOURCE_DIR) + "/" + folder))
            if (entry.path().extension() == ".json") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) runMachine(file, host);
    for (const auto& [target, seeds] : g_seeds) {
        std::filesystem::path dir = std::filesystem::path(argv[1]) / target;
        std::filesystem::create_directories(dir);
        unsigned n = 0;
        for (const std::string& seed : seeds) {
            char name[32];
            std::snprintf(name, sizeof name, "reply-%03u", n++);
            std::ofstream(dir / name, std::ios::binary).write(seed.data(), static_cast<std::streamsize>(seed.size()));
        }
        std::printf("%-24s %u seeds\n", target.c_str(), n);
    }
    return 0;
}
