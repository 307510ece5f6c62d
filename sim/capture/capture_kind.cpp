#include "capture/capture_kind.h"

// "recorded" and "captured".
void simRegisterCaptureKind(SimDeviceKinds& kinds) { simAddCaptureSections(kinds); }
