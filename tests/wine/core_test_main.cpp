// Main of the windows test programs that link the system code itself: before any test runs, the program's own
// device, version and vlstrutl imports, and those of VLMMDISK.dll, are pointed at the simulated machine exactly as
// the test host does for vlmide.dll. Registry, events, mutexes and threads stay Wine's.
#include <gtest/gtest.h>

#include <cstdio>

#include "machine/host_win.h"
#include "vlwin32.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* modules[] = {nullptr, "VLMMDISK.dll"};
    for (const char* name : modules) {
        HMODULE module = GetModuleHandleA(name);
        if (module == nullptr) continue;
        unsigned patched = 0;
        DWORD r = hostPatchModule(module, &patched);
        if (r != 0) {
            std::fprintf(stderr, "core test main: patching %s failed (%lu)\n", name ? name : "the program",
                         static_cast<unsigned long>(r));
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
