#include "rom_scan_case.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "discovery/option_rom.h"
#include "machine/machine.h"
#include "machine/sim_os.h"

namespace {

constexpr DWORD kIntegratedRaidPciId = 0x007E1D5A;  // "MegaRAID" ROMs, marker "IDE RAID BIOS Version "
constexpr char kMarker[] = "IDE RAID BIOS Version ";
constexpr char kSignature[] = "MegaRAID";
constexpr DWORD kAreaTop = 0x100000;  // the last window reads up to 0xFFFFF
constexpr DWORD kFirmwareField = 17;

// Keeps the compiler from dropping a search whose result is otherwise unused.
void keepResult(const void* p) { asm volatile("" : : "g"(p) : "memory"); }

}  // namespace

BenchCase romScanCase() {
    struct State {
        SimMachine machine;
    };
    auto state = std::make_shared<State>();
    BenchCase c =
        benchCaseNamed("option ROM scan, every window a ROM without a marker / plain byte search of the same windows",
                       "reported", 0, 5, 1);
    c.setUp = [=](std::string* message) {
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
        if (scanOptionRom(sizeof field, field, kIntegratedRaidPciId) == 0) {
            *message = "the scan found a version";
            return false;
        }
        return true;
    };
    c.step = [=](BenchTotals* totals) {
        char field[kFirmwareField] = {};
        uint64_t t0 = benchNow();
        scanOptionRom(sizeof field, field, kIntegratedRaidPciId);
        uint64_t t1 = benchNow();
        const std::vector<uint8_t>& area = state->machine.physicalMemory[kRomAreaStart];
        const void* found = nullptr;
        for (DWORD address = kRomAreaStart; address < kRomAreaEnd && found == nullptr; address += kRomStep)
            found = memmem(&area[address - kRomAreaStart], kRomWindowSize, kMarker, sizeof kMarker - 1);
        keepResult(found);
        uint64_t t2 = benchNow();
        totals->add(double(t1 - t0), double(t2 - t1));
    };
    c.tearDown = [=] { simUninstallMachine(); };
    return c;
}
