// The CSMI buffers of the example's RAID controller (driver info, configuration, controller status, phy
// information, RAID information and configuration, STP pass-through), as the CSMI library returns them to
// controller identity, disk discovery, logical drives and hot-plug.
#include "fuzz_replies.h"

VLMIDE_REPLY_FUZZER("example-machine.json", true, kIoctlScsiMiniport)
