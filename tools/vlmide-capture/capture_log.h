// What vlmide-capture records while the sub-service runs: the capture's contents (capture/capture_format.h),
// filled from the sub-service's threads under one lock.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "capture/capture_format.h"

struct CaptureLog : CaptureRecord {
    std::mutex lock;
    // How many requests each kind of the allow list let through, by the row's kind: the tests hold every row to
    // a request the sub-service really sends.
    std::map<std::string, unsigned> allowedKinds;
};
