// READ LOG EXT through ATA pass-through: the general purpose log directory and the vendor wear page of the
// example's SSD (the replies' header, length and data), as the wear gauge reads them at discovery and polls.
#include "fuzz_replies.h"

VLMIDE_REPLY_FUZZER("example-machine.json", true, kIoctlAtaPassThrough)
