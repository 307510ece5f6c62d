// READ LOG EXT (0x2F) of one 512-byte log page through IOCTL_ATA_PASS_THROUGH: the SSD wear gauge builds its
// request with buildReadLogExt, sends it with ataPassThrough (device_access.h) on the disk's handle with
// kReadLogExtInLength bytes in and kReadLogExtRequestSize bytes out, whatever the controller's kind, and finds the
// page with readLogExtPage.
#pragma once

#include "device/ata_pass_through_layout.h"

constexpr BYTE kAtaCommandReadLogExt = 0x2F;
constexpr DWORD kLogPageSize = 512;
constexpr DWORD kReadLogExtRequestSize = kAtaPtSize + kLogPageSize;  // 560
constexpr DWORD kReadLogExtInLength = kAtaPtSize;
constexpr DWORD kReadLogExtTimeoutSeconds = 10;
constexpr BYTE kLogAddressDirectory = 0x00;  // the general purpose log directory

// Fills the 560-byte request for one page of the log at logAddress: the pass-through header and a zeroed data area.
void buildReadLogExt(BYTE* request, BYTE logAddress);

// After ataPassThrough returned 0 on the request: 0 and the page (its bytes inside the request, and their count)
// when the device transferred data that lies wholly inside the request's data area; 0xFFFFFFFF when it transferred
// nothing, or answered a length or offset that would reach past the request.
DWORD readLogExtPage(const BYTE* request, const BYTE** page, DWORD* length);
