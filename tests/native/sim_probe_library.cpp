// A library with the sub-service's entry point for the loader tests: its GetVersion goes through the Win32 layer,
// so its answer shows whether the loaded code meets the installed machine.
#include "vlwin32.h"

extern "C" __attribute__((visibility("default"))) DWORD SubServiceControl(WORD code, void* parameter) {
    return code == 0 ? GetVersion() : 0;
}
