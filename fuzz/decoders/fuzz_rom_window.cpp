// The option ROM decoder (checkRomWindow) on one window of physical memory, exactly as long as the input, for a PCI
// identifier whose RAID BIOS it knows or one it does not, chosen by the input's length.
#include <cstdint>

#include "dataset/records.h"
#include "discovery/option_rom.h"
#include "exact_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ExactBuffer window(data, size, size);
    static const DWORD kPciIds[] = {0x007E1D5Au, 0x00E81D5Au, 0};
    char field[sizeof(ControllerPublished{}.firmwareVersion)];
    checkRomWindow(window.get(), static_cast<DWORD>(size), field, sizeof field, kPciIds[size % 3]);
    return 0;
}
