// The XIDE request's replies of the IDE RAID example: controller identity, member disks and logical drives.
#include "fuzz_replies.h"

VLMIDE_REPLY_FUZZER("ide-raid-machine.json", true, kIoctlScsiPassThroughDirect, kIoctlScsiMiniport)
