#include "scsi/scsi_kind.h"

// "scsiAdapters".
void simRegisterScsiKind(SimDeviceKinds& kinds) { simAddScsiPortSection(kinds); }
