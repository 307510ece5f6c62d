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
#include "xide/rom_adversaries.h"

namespace {

// The positions the search filters its candidates on, for the fill built against them.
std::vector<size_t> searchFilter(const char* text) {
    RomMarkerPlan plan;
    romPlanMarker(text, &plan);
    return std::vector<size_t>(plan.filter, plan.filter + kRomFilterBytes);
}

struct RomTexts {
    DWORD pciId;
    const char* signature;
    const char* marker;
};
// "MegaRAID" ROMs of the integrated controller, and the texts of an identifier the table does not name (its
// marker the longest, 74 bytes).
constexpr RomTexts kMegaRom = {0x007E1D5A, "MegaRAID", "IDE RAID BIOS Version "};
constexpr RomTexts kDefaultRom = {0, "HyperDisk",
                                  "Integrated Ultra ATA-100 Dual Channel IDE Controller\n\r(C)AMI, USA Version "};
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
const BYTE* readAndSearchEveryStart(BYTE* window, const char* marker) {
    const size_t n = std::strlen(marker);
    for (DWORD address = kRomAreaStart; address < kRomAreaEnd; address += kRomStep) {
        std::memset(window, 0, kRomWindowSize);
        if (ReadPhysMem(address, kRomWindowSize, window) != 0) continue;
        const size_t bound = std::min<size_t>(size_t(window[2]) * 512, kRomWindowSize);
        for (size_t start = 0; start < bound && start + n <= kRomWindowSize; ++start) {
            size_t i = 0;
            while (i < n && lower(window[start + i]) == lower(BYTE(marker[i]))) ++i;
            if (i == n) return window + start;
        }
    }
    return nullptr;
}

// A fill of the whole area, and whether the scan must find a marker in it.
struct RomFill {
    std::string name;
    RomTexts texts;
    RomAdversary adversary;
    bool markerAtTheLastStart = false;
};

struct RomState {
    SimMachine machine;
    std::vector<BYTE> window = std::vector<BYTE>(kRomWindowSize);
};

// Every one of the 96 windows an option ROM: the header, a length of 255 blocks (past the window, so that the
// search bound is the whole window) and the signature, the rest the fill.
bool installFill(RomState* state, const RomFill& fill, std::string* message) {
    std::vector<uint8_t> area = romAdversaryWindow(fill.adversary, fill.texts.marker, kAreaTop - kRomAreaStart);
    const size_t signature = std::strlen(fill.texts.signature);
    for (DWORD address = kRomAreaStart; address < kRomAreaEnd; address += kRomStep) {
        uint8_t* rom = &area[address - kRomAreaStart];
        rom[0] = 0x55;
        rom[1] = 0xAA;
        rom[2] = 0xFF;
        std::memcpy(rom + 6, fill.texts.signature, signature);
    }
    const size_t markerLength = std::strlen(fill.texts.marker);
    if (fill.markerAtTheLastStart)
        std::memcpy(&area[kAreaTop - kRomStep - markerLength - kRomAreaStart], fill.texts.marker, markerLength);
    state->machine.physicalMemory.clear();
    state->machine.physicalMemory[kRomAreaStart] = std::move(area);
    if (simInstallMachine(&state->machine) != 0) {
        *message = "the machine could not be installed";
        return false;
    }
    // A scan that stopped early would measure less than the case: only the last window may hold the marker, and the
    // scan must find it there.
    {
        std::lock_guard<std::mutex> guard(state->machine.countsLock);
        state->machine.physicalMemoryReads.clear();
    }
    char field[kFirmwareField] = {};
    const bool found = scanOptionRom(sizeof field, field, fill.texts.pciId) == 0;
    if (found != fill.markerAtTheLastStart) {
        *message = found ? "the scan found a version" : "the scan missed the marker at the last start";
        return false;
    }
    if (fill.markerAtTheLastStart) {
        std::lock_guard<std::mutex> guard(state->machine.countsLock);
        if (state->machine.physicalMemoryReads.size() != 96) {
            *message = "the scan stopped before the last window";
            return false;
        }
    }
    return true;
}

// One step: the scan and the baseline by turns first.
template <typename Baseline>
void romStep(BenchTotals* totals, DWORD pciId, Baseline baseline) {
    char field[kFirmwareField] = {};
    const bool scanFirst = totals->steps() % 2 == 0;
    uint64_t s = 0, b = 0;
    for (int k = 0; k < 2; ++k) {
        uint64_t t0 = benchNow();
        if ((k == 0) == scanFirst) {
            scanOptionRom(sizeof field, field, pciId);
            s = benchNow() - t0;
        } else {
            baseline();
            b = benchNow() - t0;
        }
    }
    totals->add(double(s), double(b));
}

std::vector<RomFill> romFills() {
    std::vector<RomFill> fills;
    const std::vector<RomAdversary> mega = romAdversaries(kMegaRom.marker, searchFilter(kMegaRom.marker));
    const std::vector<RomAdversary> longest = romAdversaries(kDefaultRom.marker, searchFilter(kDefaultRom.marker));
    auto named = [](const std::vector<RomAdversary>& list, const std::string& start) {
        for (const RomAdversary& a : list)
            if (a.name.rfind(start, 0) == 0) return a;
        return list.front();
    };
    fills.push_back({"half the starts candidates", kMegaRom, named(mega, "half"), false});
    fills.push_back({"half the starts candidates, the 74-byte marker", kDefaultRom, named(longest, "half"), false});
    fills.push_back({"the marker ending in NUL over and over", kMegaRom, named(mega, "the marker ending"), false});
    fills.push_back({"the marker without its last byte over and over, the marker at the last window's last start",
                     kMegaRom, named(mega, "the marker without"), true});
    fills.push_back({named(mega, "a candidate").name, kMegaRom, named(mega, "a candidate"), false});
    fills.push_back(
        {named(longest, "a candidate").name + ", the 74-byte marker", kDefaultRom, named(longest, "a candidate"), false});
    return fills;
}

}  // namespace

std::vector<BenchCase> romScanCases() {
    std::vector<BenchCase> cases;
    // The widest path this processor has and the narrowest the scan runs on an x86-64 processor.
    std::vector<RomSearchWidth> widths = {romSearchWidest()};
    if (romSearchWidest() == RomSearchWidth::avx2) widths.push_back(RomSearchWidth::sse2);
    // One start at a time (the linear search alone, what a processor without vectors runs): reported.
    widths.push_back(RomSearchWidth::bytes);
    for (RomSearchWidth width : widths)
        for (const RomFill& fill : romFills()) {
            auto state = std::make_shared<RomState>();
            const bool vectors = width != RomSearchWidth::bytes;
            BenchCase c = benchCaseNamed("option ROM scan, " + fill.name + ", " + std::to_string(int(width)) +
                                             (vectors ? " starts" : " start") +
                                             " at once / its reads (zero fill and ReadPhysMem of the 96 windows)",
                                         vectors ? "at most 3" : "reported", vectors ? 3 : 0, vectors ? 200 : 50, 2);
            c.setUp = [=](std::string* message) {
                romSearchLimitWidth(width);
                return installFill(state.get(), fill, message);
            };
            c.step = [=](BenchTotals* totals) {
                romStep(totals, fill.texts.pciId, [&] { readWindows(state->window.data()); });
            };
            c.tearDown = [=] {
                simUninstallMachine();
                romSearchLimitWidth(RomSearchWidth::avx2);
            };
            cases.push_back(c);
        }
    {
        auto state = std::make_shared<RomState>();
        const RomFill fill = romFills()[4];
        BenchCase c = benchCaseNamed("option ROM scan, " + fill.name + " / the same reads searched by trying every start",
                                     "reported", 0, 20, 1);
        c.setUp = [=](std::string* message) { return installFill(state.get(), fill, message); };
        c.step = [=](BenchTotals* totals) {
            romStep(totals, fill.texts.pciId,
                    [&] { keepResult(readAndSearchEveryStart(state->window.data(), fill.texts.marker)); });
        };
        c.tearDown = [=] { simUninstallMachine(); };
        cases.push_back(c);
    }
    return cases;
}
