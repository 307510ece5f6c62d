// The option ROM scan's worst case, native only: it reads physical memory through the simulated support library.
#pragma once

#include "bench_cases.h"

// Every one of the 96 windows starts with an option ROM header, a ROM length past the window and the signature,
// and holds no version marker; the bytes around are the marker without its last character, over and over, so
// that the case-insensitive search compares far at almost every position. Baseline: one plain byte search for
// the marker (memmem) over the same 96 windows.
BenchCase romScanCase();
