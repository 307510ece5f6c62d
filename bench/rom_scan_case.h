// The option ROM scan's worst cases, native only: it reads physical memory through the simulated support library.
#pragma once

#include <vector>

#include "bench_cases.h"

// Every one of the 96 windows starts with an option ROM header, a ROM length past the window and the signature;
// the bytes around are a fill built against the search (xide/rom_adversaries.h): half the starts candidates of a
// filter of first and last bytes, for the 22-byte and the 74-byte marker; the marker ending in NUL over and over;
// the marker without its last byte over and over with the marker at the very last start of the last window; and
// the densest candidates with the longest comparisons this search's filter lets through, for both markers. Each on
// the widest path and on the 16-wide one, against the reads the scan has to make whatever it searches with (each
// window zero-filled and read whole through ReadPhysMem); and the densest once against the same reads searched by
// trying every start in turn.
std::vector<BenchCase> romScanCases();
