#include "xide/rom_adversaries.h"

#include <cstring>

namespace {

char romAdversaryLower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); }

// The fill of period p whose every start at a multiple of p matches the marker's bytes at the filter's positions
// and then, in order, as many bytes as p allows; the bytes compared per candidate, or 0 when no such fill of period p exists (the
// three bytes disagree, or every start would be a match).
size_t romDenseFill(const char* marker, size_t n, const std::vector<size_t>& filter, size_t p,
                    std::vector<uint8_t>* fill) {
    std::vector<int> slot(p, -1);
    auto assign = [&](size_t i) {
        int& s = slot[i % p];
        const uint8_t b = uint8_t(marker[i]);
        if (s < 0) {
            s = b;
            return true;
        }
        return romAdversaryLower(uint8_t(s)) == romAdversaryLower(b);
    };
    std::vector<bool> inFilter(n, false);
    for (size_t f : filter) {
        if (f >= n || !assign(f)) return 0;
        inFilter[f] = true;
    }
    size_t compared = n;
    for (size_t i = 0; i < n; ++i)
        if (!inFilter[i] && !assign(i)) {
            compared = i + 1;
            break;
        }
    if (compared == n) {
        // Every byte agreed: one free slot must differ, or every candidate is a match.
        bool spoiled = false;
        for (size_t i = 0; i < n && !spoiled; ++i) {
            // A slot only this position set, and no filter position.
            bool own = !inFilter[i];
            for (size_t f : filter) own = own && f % p != i % p;
            for (size_t j = 0; j < i && own; ++j) own = j % p != i % p;
            if (own) {
                slot[i % p] = '#';
                compared = i + 1;
                spoiled = true;
            }
        }
        if (!spoiled) return 0;
    }
    fill->assign(p, '#');
    for (size_t k = 0; k < p; ++k)
        if (slot[k] >= 0) (*fill)[k] = uint8_t(slot[k]);
    return compared;
}

}  // namespace

std::vector<RomAdversary> romAdversaries(const char* marker, const std::vector<size_t>& filter) {
    const size_t n = std::strlen(marker);
    std::vector<RomAdversary> out;
    if (n < 3) return out;
    RomAdversary half{"half the starts candidates (its first byte, then NUL, each " + std::to_string(n - 1) +
                          " times)",
                      {}};
    half.period.assign(n - 1, uint8_t(marker[0]));
    half.period.insert(half.period.end(), n - 1, uint8_t(0));
    out.push_back(half);
    RomAdversary nul{"the marker ending in NUL, over and over", std::vector<uint8_t>(marker, marker + n)};
    nul.period.back() = 0;
    out.push_back(nul);
    out.push_back({"the marker without its last byte, over and over", std::vector<uint8_t>(marker, marker + n - 1)});
    // The densest candidates with the longest comparisons: the period whose candidates cost most per byte, a
    // candidate's cost taken as a few bytes of its own beside the bytes it compares.
    constexpr double kCandidateCost = 8;
    RomAdversary dense{"", {}};
    double worst = 0;
    for (size_t p = 2; p <= n; ++p) {
        std::vector<uint8_t> fill;
        const size_t compared = romDenseFill(marker, n, filter, p, &fill);
        if (compared == 0) continue;
        const double cost = (kCandidateCost + double(compared)) / double(p);
        if (cost > worst) {
            worst = cost;
            dense.period = fill;
            dense.name = "a candidate every " + std::to_string(p) + " bytes comparing " + std::to_string(compared) +
                         " bytes";
        }
    }
    if (!dense.period.empty()) out.push_back(dense);
    return out;
}

std::vector<uint8_t> romAdversaryWindow(const RomAdversary& adversary, const char*, size_t size) {
    std::vector<uint8_t> window(size);
    for (size_t i = 0; i < size; ++i) window[i] = adversary.period[i % adversary.period.size()];
    return window;
}
