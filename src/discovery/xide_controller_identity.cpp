// The XIDE controller information request is not built yet: the identity keeps its defaults.
#include "discovery/xide_controller_identity.h"

DWORD identifyXideController(ControllerRecord* controller) { return 0xFFFFFFFFu; }
