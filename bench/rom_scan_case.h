// The option ROM scan's worst case, native only: it reads physical memory through the simulated support library.
#pragma once

#include <vector>

#include "bench_cases.h"

// Every one of the 96 windows starts with an option ROM header, a ROM length past the window and the signature,
// and holds no version marker; the bytes around are the marker without its last character, over and over, so
// that a search that compares every start goes far at almost every one. The scan against the reads it has to
// make whatever it searches with (each window zero-filled and read whole through ReadPhysMem), and against the
// same reads searched by trying every start in turn.
std::vector<BenchCase> romScanCases();
