// The wear log decoders on one 512-byte log page: as the log directory (logDirectoryListsWearLog) and as the
// vendor wear page (wearSignatureAccepted, takeWearPage).
#include <cstdint>

#include "dataset/records.h"
#include "exact_buffer.h"
#include "health/wear_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ExactBuffer page(data, size, kLogPageSize);
    volatile bool listed = logDirectoryListsWearLog(page.get());
    (void)listed;
    if (wearSignatureAccepted(page.get())) {
        AtaDiskRecord disk{};
        takeWearPage(&disk, page.get());
    }
    return 0;
}
