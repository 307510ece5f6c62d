// The DLL's own module: SubServiceControl lives in the core (entry/) and is the only export.
#if defined(_WIN32)
#include "vlwin32.h"

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
