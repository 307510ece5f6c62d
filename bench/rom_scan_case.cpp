#include "rom_scan_case.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "discovery/option_rom.h"
#include "machine/machine.h"
#include "machine/sim_os.h"
#include "platform/vlstrutl.h"

namespace {

constexpr DWORD kIntegratedRaidPciId = 0x007E1D5A;  // "MegaRAID" ROMs, marker "IDE RAID BIOS Version "
constexpr char kMarker[] = "IDE RAID BIOS Version ";
constexpr char kSignature[] = "MegaRAID";
constexpr DWORD kAreaTop = 0x100000;  // the last window reads up to 0xFFFFF
constexpr DWORD kFirmwareField = 17;

// Keeps the compiler from dropping a search whose result is otherwise unused.
void keepResult(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

// The reads the scan makes: every window zero-filled, then read whole.
void readWindows(BYTE* window) {
    for (DWORD address = kRomAreaStart; address < kRomAreaEnd; address += kRomStep) {
        std::memset(window, 0, kRomWindowSize);
        ReadPhysMem(address, kRomWindowSize, window);
        keepResult(window);
    }
}

char lower(BYTE c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); }

// The same reads, each window searched for the marker by trying every start in turn, case ignored, within the
// ROM's length.
const BYTE* readAndSearchEveryStart(BYTE* window) {
    const size_t n = sizeof kMarker - 1;
    for (DWORD address = kRomAreaStart; address < kRomAreaEnd; address += kRomStep) {
        std::memset(window, 0, kRomWindowSize);
        if (ReadPhysMem(address, kRomWindowSize, window) != 0) continue;
        const size_t bound = std::min<size_t>(size_t(window[2]) * 512, kRomWindowSize);
        for (size_t start = 0; start < bound && start + n <= kRomWindowSize; ++start) {
            size_t i = 0;
            while (i < n && lower(window[start + i]) == lower(BYTE(kMarker[i]))) ++i;
            if (i == n) return window + start;
        }
    }
    return nullptr;
}

struct RomState {
    SimMachine machine;
    std::vector<BYTE> window = std::vector<BYTE>(kRomWindowSize);
};

bool installWorstCase(RomState* state, std::string* message) {
    std::vector<uint8_t> area(kAreaTop - kRomAreaStart);
    const size_t near = sizeof kMarker - 2;  // the marker without its closing blank
    for (size_t i = 0; i < area.size(); ++i) area[i] = uint8_t(kMarker[i % near]);
    for (DWORD address = kRomAreaStart; address < kRomAreaEnd; address += kRomStep) {
        uint8_t* rom = &area[address - kRomAreaStart];
        rom[0] = 0x55;
        rom[1] = 0xAA;
        rom[2] = 0xFF;  // 255 x 512 bytes: the search bound is the whole window
        std::memcpy(rom + 6, kSignature, sizeof kSignature - 1);
    }
    state->machine.physicalMemory[kRomAreaStart] = std::move(area);
    if (simInstallMachine(&state->machine) != 0) {
        *message = "the machine could not be installed";
        return false;
    }
    // A scan that found a version would stop early and measure less than the worst case.
    char field[kFirmwareField] = {};
    if (scanOptionRom(sizeof field, field, kIntegratedRaidPciId) == 0 ||
        readAndSearchEveryStart(state->window.data()) != nullptr) {
        *message = "the scan found a version";
        return false;
    }
    return true;
}

// One step: the scan and the baseline by turns first.
template <typename Baseline>
void romStep(BenchTotals* totals, Baseline baseline) {
    char field[kFirmwareField] = {};
    const bool scanFirst = totals->steps() % 2 == 0;
    uint64_t s = 0, b = 0;
    for (int k = 0; k < 2; ++k) {
        uint64_t t0 = benchNow();
        if ((k == 0) == scanFirst) {
            scanOptionRom(sizeof field, field, kIntegratedRaidPciId);
            s = benchNow() - t0;
        } else {
            baseline();
            b = benchNow() - t0;
        }
    }
    totals->add(double(s), double(b));
}

}  // namespace

std::vector<BenchCase> romScanCases() {
    std::vector<BenchCase> cases;
    {
        auto state = std::make_shared<RomState>();
        BenchCase c = benchCaseNamed(
            "option ROM scan, every window a ROM without a marker / its reads (zero fill and ReadPhysMem of the 96 "
            "windows)",
            "at most 3", 3, 200, 2);
        c.setUp = [=](std::string* message) { return installWorstCase(state.get(), message); };
        c.step = [=](BenchTotals* totals) { romStep(totals, [&] { readWindows(state->window.data()); }); };
        c.tearDown = [=] { simUninstallMachine(); };
        cases.push_back(c);
    }
    {
        auto state = std::make_shared<RomState>();
        BenchCase c = benchCaseNamed(
            "option ROM scan, every window a ROM without a marker / the same reads searched by trying every start",
            "reported", 0, 20, 1);
        c.setUp = [=](std::string* message) { return installWorstCase(state.get(), message); };
        c.step = [=](BenchTotals* totals) {
            romStep(totals, [&] { keepResult(readAndSearchEveryStart(state->window.data())); });
        };
        c.tearDown = [=] { simUninstallMachine(); };
        cases.push_back(c);
    }
    return cases;
}
