// SMART RETURN STATUS, the SMART and ATA pass-through replies, and the address and bus-type answers of the disks,
// through discovery, the first refresh and a poll.
#include "fuzz_replies.h"

VLMIDE_REPLY_FUZZER("example-machine.json", true, kIoctlSmartSendDriveCommand, kIoctlSmartRcvDriveData,
                    kIoctlAtaPassThrough, kIoctlScsiGetAddress, kIoctlStorageQueryProperty)
