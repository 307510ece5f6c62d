// Start-up of the largest machine in CPU time, native only.
#pragma once

#include "bench_cases.h"

// Code 1 on the largest machine (bench_machine.h), as CPU time of the host's thread, against what start-up has to
// spend whatever it does: the reads of the option ROM scan (each of the 96 windows zero-filled and read through
// ReadPhysMem) and the time the machine's devices take to answer start-up's opens and requests.
BenchCase startUpCase();
