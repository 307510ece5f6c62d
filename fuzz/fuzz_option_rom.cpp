// Option ROM windows of physical memory, as the RAID controller identification scans them for the version
// marker: the input's bytes replace the windows' bytes in address order (what it does not reach stays). The input
// is also searched as one window for each controller's marker, at a bound its first two bytes give, and the
// search must give what trying every start in turn gives, there and laid over windows built to defeat a filter of
// candidates.
#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "discovery/option_rom.h"
#include "fuzz_replies.h"
#include "xide/rom_adversaries.h"

namespace {

// The positions the search filters its candidates on, for the fill built against them.
std::vector<size_t> searchFilter(const char* text) {
    RomMarkerPlan plan;
    romPlanMarker(text, &plan);
    return std::vector<size_t>(plan.filter, plan.filter + kRomFilterBytes);
}

char lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); }

int32_t straightforward(const uint8_t* window, size_t size, size_t bound, const char* text) {
    const size_t n = std::strlen(text);
    for (size_t start = 0; start < bound && start < size; ++start) {
        if (start + n > size) return -1;
        size_t i = 0;
        while (i < n && lower(window[start + i]) == lower(uint8_t(text[i]))) ++i;
        if (i == n) return int32_t(start + n);
    }
    return -1;
}

// The input as a window, and the input without each of its last 40 bytes, so that a marker the input holds comes
// to lie at every place near a window's end; at the bound the first two bytes give and at the whole window; with
// every width of search this processor can run.
void compareSearches(const uint8_t* data, size_t size) {
    if (size < 2 || size > kRomWindowSize) return;
    for (size_t cut = 0; cut < 40 && cut < size; ++cut) {
        const size_t windowSize = size - cut;
        const size_t bounds[2] = {(size_t(data[0]) << 8 | data[1]) % (windowSize + 2), windowSize};
        for (size_t bound : bounds)
            for (const char* text :
                 {"IDE RAID BIOS Version ", "Integrated Ultra ATA-100 Dual Channel IDE Controller\n\r(C)AMI, USA Version ",
                  "ide"}) {
                const int32_t expected = straightforward(data, windowSize, bound, text);
                if (findAfter(data, DWORD(bound), DWORD(windowSize), text) != expected) __builtin_trap();
                for (RomSearchWidth width : {RomSearchWidth::bytes, RomSearchWidth::sse2, RomSearchWidth::avx2})
                    if (int(width) <= int(romSearchWidest()) &&
                        findAfterUsing(width, data, DWORD(bound), DWORD(windowSize), text) != expected)
                        __builtin_trap();
            }
    }
}

// The input laid over each window built to defeat a filter of candidates (bytes 2 and 3 give where), searched
// from the start bytes 4 and 5 give: the search must still give what trying every start from there gives.
void compareOnAdversaries(const uint8_t* data, size_t size) {
    if (size < 6) return;
    constexpr size_t kWindow = 4096;
    static const char* const kTexts[] = {"IDE RAID BIOS Version ",
                                         "Integrated Ultra ATA-100 Dual Channel IDE Controller\n\r(C)AMI, USA Version "};
    static const std::vector<RomAdversary> adversaries[2] = {romAdversaries(kTexts[0], searchFilter(kTexts[0])),
                                                              romAdversaries(kTexts[1], searchFilter(kTexts[1]))};
    const size_t at = (size_t(data[2]) << 8 | data[3]) % kWindow;
    const size_t from = (size_t(data[4]) << 8 | data[5]) % kWindow;
    for (size_t t = 0; t < 2; ++t)
        for (const RomAdversary& adversary : adversaries[t]) {
            std::vector<uint8_t> window = romAdversaryWindow(adversary, kTexts[t], kWindow);
            std::memcpy(window.data() + at, data + 6, std::min(size - 6, kWindow - at));
            const int32_t expected = straightforward(window.data() + from, kWindow - from, kWindow - from, kTexts[t]);
            const int32_t shifted = expected < 0 ? -1 : expected + int32_t(from);
            for (RomSearchWidth width : {RomSearchWidth::bytes, RomSearchWidth::sse2, RomSearchWidth::avx2})
                if (int(width) <= int(romSearchWidest()) &&
                    findAfterFrom(width, window.data(), DWORD(from), DWORD(kWindow), DWORD(kWindow), kTexts[t]) != shifted)
                    __builtin_trap();
        }
}

}  // namespace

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
    compareSearches(data, size);
    compareOnAdversaries(data, size);
    fuzzSetInput(nullptr, 0);
    fuzzRunSubService(machine, false);
    return 0;
}
