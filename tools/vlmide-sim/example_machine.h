// The example machine shipped inside vlmide-sim: examples/example-machine.json as it was when the tool was built.
#pragma once

#include <cstddef>

extern const char kExampleMachineText[];
extern const size_t kExampleMachineSize;
extern const char kExampleMachineSource[];  // the file it was taken from, relative to the source tree
