// Option ROM windows built against a search for a version marker: the fills that make a search that compares
// candidate starts whole pay the most, for benchmarks, tests and the fuzzer's seeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct RomAdversary {
    std::string name;
    // One period of the fill; the window repeats it from its first byte.
    std::vector<uint8_t> period;
};

// For a marker of n bytes: its first byte n-1 times then NUL n-1 times (a filter of first and last bytes that
// folds case by setting bit 5 takes NUL for a blank, so half the starts are candidates); the marker with NUL for its
// last byte, over and over; the marker without its last byte, over and over; and the densest starts whose bytes at
// the filter's positions match the marker's, with the longest whole comparisons after them (a filter of those
// positions lets all of them through, and no one is a match): against the search's own filter, its worst.
std::vector<RomAdversary> romAdversaries(const char* marker, const std::vector<size_t>& filter);

// `size` bytes of the fill.
std::vector<uint8_t> romAdversaryWindow(const RomAdversary& adversary, const char* marker, size_t size);
