// The version marker's search in an option ROM window gives what trying every start in turn gives: the same first
// match, the same refusal of a comparison that would run past the window, the same bound. Compared on random windows
// and on windows built to defeat a search that only compares candidates whole.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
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

const char kMegaMarker[] = "IDE RAID BIOS Version ";
const char kAmiMarker[] = "Integrated Ultra ATA-100 Dual Channel IDE Controller\n\r(C)AMI, USA Version ";

char lower(BYTE c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); }

// Every start below the bound in turn, as the ROM's layout defines the search.
int32_t straightforward(const std::vector<BYTE>& window, DWORD bound, const char* text) {
    const size_t n = std::strlen(text);
    for (size_t start = 0; start < bound && start < window.size(); ++start) {
        if (start + n > window.size()) return -1;
        size_t i = 0;
        while (i < n && lower(window[start + i]) == lower(BYTE(text[i]))) ++i;
        if (i == n) return int32_t(start + n);
    }
    return -1;
}

// The text with each letter in a case of the generator's choosing.
std::string anyCase(const char* text, std::mt19937& random) {
    std::string s(text);
    for (char& c : s)
        if (random() % 2) c = (c >= 'a' && c <= 'z') ? char(c - 32) : (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
    return s;
}

void put(std::vector<BYTE>& window, size_t at, const std::string& s) {
    for (size_t i = 0; i < s.size() && at + i < window.size(); ++i) window[at + i] = BYTE(s[i]);
}

// findAfter, and every width of search this processor can run.
void expectSame(const std::vector<BYTE>& window, DWORD bound, const char* text, const std::string& what) {
    const int32_t expected = straightforward(window, bound, text);
    const std::string where = what + ", window of " + std::to_string(window.size()) + " bytes, bound " +
                              std::to_string(bound) + ", text \"" + text + "\"";
    EXPECT_EQ(findAfter(window.data(), bound, DWORD(window.size()), text), expected) << where;
    for (RomSearchWidth width : {RomSearchWidth::bytes, RomSearchWidth::sse2, RomSearchWidth::avx2}) {
        if (int(width) > int(romSearchWidest())) continue;
        EXPECT_EQ(findAfterUsing(width, window.data(), bound, DWORD(window.size()), text), expected)
            << where << ", " << int(width) << " starts at once";
    }
}

// From a start on: the straightforward search over the starts from there.
int32_t straightforwardFrom(const std::vector<BYTE>& window, DWORD from, DWORD bound, const char* text) {
    const size_t n = std::strlen(text);
    for (size_t start = from; start < bound && start < window.size(); ++start) {
        if (start + n > window.size()) return -1;
        size_t i = 0;
        while (i < n && lower(window[start + i]) == lower(BYTE(text[i]))) ++i;
        if (i == n) return int32_t(start + n);
    }
    return -1;
}

void expectSameFrom(const std::vector<BYTE>& window, DWORD from, const char* text, const std::string& what) {
    const DWORD bound = DWORD(window.size());
    const int32_t expected = straightforwardFrom(window, from, bound, text);
    for (RomSearchWidth width : {RomSearchWidth::bytes, RomSearchWidth::sse2, RomSearchWidth::avx2}) {
        if (int(width) > int(romSearchWidest())) continue;
        EXPECT_EQ(findAfterFrom(width, window.data(), from, bound, bound, text), expected)
            << what << ", from " << from << ", " << int(width) << " starts at once";
    }
}

// The search tries more than one start at once on this processor, or the comparisons below compare one search with
// itself.
TEST(OptionRomSearch, SearchesManyStartsAtOnce) {
#if defined(__x86_64__)
    EXPECT_GE(int(romSearchWidest()), int(RomSearchWidth::sse2));
#endif
}

// Windows of the marker's own letters in both cases, blanks and other bytes, some holding copies of the marker
// whole, cut short or with one byte changed; every bound from none to past the window.
TEST(OptionRomSearch, RandomWindowsGiveTheFirstMatchOfTheStraightforwardSearch) {
    std::mt19937 random(20260);
    const char* texts[] = {kMegaMarker, kAmiMarker, "ide", "IDE RAID", "MegaRAID", "\n\r(C)"};
    const std::string alphabet = std::string("ideIDE rRaAbBvV") + '\0' + "\n\r\xE9\xC9" + "nNoOsS";
    for (int round = 0; round < 4000; ++round) {
        const char* text = texts[random() % (sizeof texts / sizeof texts[0])];
        const size_t n = std::strlen(text);
        const size_t size = round % 50 == 0 ? 0x10000 : random() % 300;
        std::vector<BYTE> window(size);
        for (BYTE& b : window) b = BYTE(alphabet[random() % alphabet.size()]);
        for (int copies = random() % 4; copies > 0 && size != 0; --copies) {
            std::string copy = anyCase(text, random);
            switch (random() % 3) {
                case 0: copy.resize(random() % n); break;                        // cut short
                case 1: copy[random() % n] = char(alphabet[random() % 5]); break;  // one byte changed, maybe back
                default: break;                                                   // whole
            }
            put(window, random() % size, copy);
        }
        const DWORD bound = DWORD(random() % (size + 40));
        expectSame(window, bound, text, "round " + std::to_string(round));
    }
}

// The marker where a search in blocks of starts is most likely to go wrong: at the first and the last start the
// window allows, at the bound's last start and just past it, cut by the window's end, twice in one block (the
// lower one counts), after many near misses, and in windows of the marker without its last byte over and over.
TEST(OptionRomSearch, AdversarialWindowsGiveTheFirstMatchOfTheStraightforwardSearch) {
    for (const char* text : {kMegaMarker, kAmiMarker}) {
        const size_t n = std::strlen(text);
        const std::string near(text, n - 1);
        for (size_t size : {n - 1, n, n + 1, n + 15, n + 16, n + 17, size_t(200), size_t(0x10000)}) {
            // The marker without its last byte over and over: first and last bytes match at many starts.
            std::vector<BYTE> filled(size);
            for (size_t i = 0; i < size; ++i) filled[i] = BYTE(near[i % near.size()]);
            for (DWORD bound : {DWORD(0), DWORD(1), DWORD(size / 2), DWORD(size), DWORD(size + 1)})
                expectSame(filled, bound, text, "the marker without its last byte over and over");
            // Every start where a whole marker fits, at each bound around it.
            for (size_t at = 0; at + n <= size && at < 70; ++at) {
                std::vector<BYTE> window = filled;
                put(window, at, text);
                for (DWORD bound : {DWORD(at), DWORD(at + 1), DWORD(at + 2), DWORD(size)})
                    expectSame(window, bound, text, "a marker at " + std::to_string(at));
            }
            if (size >= n) {
                std::vector<BYTE> window = filled;
                put(window, size - n, text);  // the last start the window allows
                expectSame(window, DWORD(size), text, "a marker at the window's end");
                std::vector<BYTE> cut(window.begin(), window.end() - 1);
                expectSame(cut, DWORD(cut.size()), text, "a marker cut by the window's end");
            }
        }
        // Near misses (first two and last bytes right, one byte in between wrong) in the blocks of starts before
        // two markers: the lower marker gives the position.
        for (size_t first = 0; first < 40; ++first) {
            std::vector<BYTE> window(400, 'x');
            std::string miss(text);
            miss[n / 2] = '#';
            for (size_t at = 0; at + n < first; at += 3) put(window, at, miss);
            put(window, first, text);
            put(window, first + n + 1, text);
            expectSame(window, DWORD(window.size()), text, "two markers from " + std::to_string(first));
        }
        // Every byte the same, matching the first and last bytes of a text that starts and ends alike.
        std::vector<BYTE> same(1000, 'i');
        expectSame(same, DWORD(same.size()), "iii", "every byte the text's");
        expectSame(same, DWORD(same.size()), "iXi", "every byte the text's ends");
    }
}

// The windows built to defeat a filter of first and last bytes (half the starts candidates, a marker ending in
// NUL over and over) and the densest candidates with the longest comparisons this search's filter lets through,
// which turn it linear: with a marker at every place a block, the linear search or the turn between them can miss
// it, and from every start.
TEST(OptionRomSearch, WindowsThatDefeatAFilterGiveTheFirstMatchOfTheStraightforwardSearch) {
    for (const char* text : {kMegaMarker, kAmiMarker}) {
        const size_t n = std::strlen(text);
        for (const RomAdversary& adversary : romAdversaries(text, searchFilter(text))) {
            const std::vector<BYTE> filled = romAdversaryWindow(adversary, text, 0x10000);
            expectSame(filled, DWORD(filled.size()), text, adversary.name);
            for (size_t at : {size_t(0), size_t(1), size_t(31), size_t(32), size_t(33), size_t(300), size_t(301),
                              size_t(4099), size_t(0x8000), size_t(0x10000 - n - 1), size_t(0x10000 - n)}) {
                std::vector<BYTE> window = filled;
                put(window, at, text);
                expectSame(window, DWORD(window.size()), text, adversary.name + ", a marker at " + std::to_string(at));
                expectSame(window, DWORD(at + 1), text, adversary.name + ", bound just past the marker");
                expectSame(window, DWORD(at), text, adversary.name + ", bound at the marker");
                for (DWORD from : {DWORD(0), DWORD(at > 0 ? at - 1 : 0), DWORD(at), DWORD(at + 1)})
                    expectSameFrom(window, from, text, adversary.name);
            }
            // A marker at every start of a shorter window, in any case: wherever the search turns linear, the start
            // after its last whole comparison is tried.
            std::mt19937 random{unsigned(n)};
            const std::vector<BYTE> shorter = romAdversaryWindow(adversary, text, 3000);
            for (size_t at = 0; at + n <= shorter.size(); ++at) {
                std::vector<BYTE> window = shorter;
                put(window, at, anyCase(text, random));
                expectSame(window, DWORD(window.size()), text, adversary.name + ", a marker at " + std::to_string(at));
            }
        }
    }
}

// The scan searches again no start an earlier window refused, and finds what searching every window whole finds:
// random ROM areas with headers, signatures and lengths at random places, markers and near misses among them.
TEST(OptionRomSearch, TheScanFindsWhatSearchingEveryWindowWholeFinds) {
    SimMachine machine;
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    std::mt19937 random(7301);
    const std::string alphabet = std::string("ideIDE rRaAbBvVosn") + '\0';
    for (int round = 0; round < 60; ++round) {
        std::vector<uint8_t> area(0x100000 - 0xC0000);
        const RomAdversary* fill = nullptr;
        const auto adversaries = romAdversaries(kMegaMarker, searchFilter(kMegaMarker));
        if (round % 3 == 0) fill = &adversaries[random() % adversaries.size()];
        if (fill != nullptr) {
            const std::vector<BYTE> w = romAdversaryWindow(*fill, kMegaMarker, area.size());
            std::copy(w.begin(), w.end(), area.begin());
        } else {
            for (uint8_t& b : area) b = uint8_t(alphabet[random() % alphabet.size()]);
        }
        for (int roms = 1 + random() % 12; roms > 0; --roms) {
            const size_t at = size_t(random() % 96) * 0x800;
            area[at] = 0x55;
            area[at + 1] = 0xAA;
            area[at + 2] = uint8_t(random() % 4 == 0 ? 0xFF : random() % 256);
            std::memcpy(&area[at + 6], "MEGAraid", 8);
        }
        for (int markers = random() % 3; markers > 0; --markers) {
            const size_t at = random() % (area.size() - 40);
            std::memcpy(&area[at], kMegaMarker, sizeof kMegaMarker - 1);
            std::memcpy(&area[at + sizeof kMegaMarker - 1], "9.9", 3);
            if (random() % 2) area[at + random() % (sizeof kMegaMarker - 1)] ^= 0x40;  // a near miss
        }
        machine.physicalMemory.clear();
        machine.physicalMemory[0xC0000] = area;
        machine.physicalMemoryReadErrors.clear();
        if (round % 5 == 1) machine.physicalMemoryReadErrors[0xC0000 + 0x800 * DWORD(random() % 96)] = 998;
        // Every window whole, as the scan's windows are read.
        char expected[17] = {};
        DWORD expectedResult = 0xFFFFFFFFu;
        std::vector<BYTE> window(kRomWindowSize);
        for (DWORD address = kRomAreaStart; address < kRomAreaEnd; address += kRomStep) {
            std::fill(window.begin(), window.end(), BYTE(0));
            expectedResult = ReadPhysMem(address, kRomWindowSize, window.data());
            if (expectedResult != 0) continue;
            expectedResult = checkRomWindow(window.data(), kRomWindowSize, expected, sizeof expected, 0x007E1D5Au);
            if (expectedResult == 0) break;
        }
        for (RomSearchWidth width : {RomSearchWidth::bytes, RomSearchWidth::sse2, RomSearchWidth::avx2}) {
            if (int(width) > int(romSearchWidest())) continue;
            romSearchLimitWidth(width);
            char field[17];
            std::memset(field, 'x', sizeof field);
            EXPECT_EQ(scanOptionRom(sizeof field, field, 0x007E1D5Au), expectedResult) << "round " << round;
            EXPECT_STREQ(field, expected) << "round " << round << ", " << int(width) << " starts at once";
        }
        romSearchLimitWidth(RomSearchWidth::avx2);
    }
    simUninstallMachine();
}

}  // namespace
