// The inquiry data chains of the SCSI ports (IOCTL_SCSI_GET_INQUIRY_DATA), as ATAPI discovery walks them.
#include "fuzz_replies.h"

VLMIDE_REPLY_FUZZER("example-machine.json", false, kIoctlScsiGetInquiryData)
