#include "device/read_log_ext.h"

void buildReadLogExt(BYTE* request, BYTE logAddress) {
    for (DWORD i = 0; i < kReadLogExtRequestSize; ++i) request[i] = 0;
    writeLe16(request, kAtaPtLength, WORD(kAtaPtSize));
    writeLe16(request, kAtaPtFlags, WORD(kAtaFlagsDataIn | kAtaFlags48BitCommand));
    writeLe32(request, kAtaPtDataTransferLength, kLogPageSize);
    writeLe32(request, kAtaPtTimeOutValue, kReadLogExtTimeoutSeconds);
    writeLe64(request, kAtaPtDataBufferOffset, kAtaPtSize);
    BYTE* task = request + kAtaPtCurrentTaskFile;
    task[kAtaTaskSectorCount] = 1;  // one page
    task[kAtaTaskLbaLow] = logAddress;
    task[kAtaTaskCommand] = kAtaCommandReadLogExt;
}

// The driver writes the returned length and offset; both are the device's word, so they are checked against the
// request the page has to lie in.
DWORD readLogExtPage(const BYTE* request, const BYTE** page, DWORD* length) {
    *page = nullptr;
    *length = 0;
    DWORD transferred = readLe32(request, kAtaPtDataTransferLength);
    unsigned long long offset = readLe64(request, kAtaPtDataBufferOffset);
    if (transferred == 0) return 0xFFFFFFFFu;
    if (offset < kAtaPtSize || offset > kReadLogExtRequestSize || transferred > kReadLogExtRequestSize - offset)
        return 0xFFFFFFFFu;
    *page = request + offset;
    *length = transferred;
    return 0;
}
