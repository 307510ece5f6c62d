// What vlmide-capture records while the sub-service runs: the capture's contents (capture/capture_format.h),
// filled from the sub-service's threads under one lock.
#pragma once

#include <mutex>

#include "capture/capture_format.h"

struct CaptureLog : CaptureRecord {
    std::mutex lock;
};
