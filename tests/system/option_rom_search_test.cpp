// The version marker's search in an option ROM window gives what trying every start in turn gives: the same first
// match, the same refusal of a comparison that would run past the window, the same bound. Compared on random windows
// and on windows built to defeat a search that only compares candidates whole.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "discovery/option_rom.h"

namespace {

const char kSearchedMegaMarker[] = "IDE RAID BIOS Version ";
const char kSearchedAmiMarker[] = "Integrated Ultra ATA-100 Dual Channel IDE Controller\n\r(C)AMI, USA Version ";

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
    const char* texts[] = {kSearchedMegaMarker, kSearchedAmiMarker, "ide", "IDE RAID", "MegaRAID", "\n\r(C)"};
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
    for (const char* text : {kSearchedMegaMarker, kSearchedAmiMarker}) {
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

}  // namespace
