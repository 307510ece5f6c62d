// The device-control codes the system sends, each beside the request it names. The buffers of the requests that
// carry a layout are in smart_layout.h, ata_pass_through_layout.h and storage_query_layout.h.
#pragma once

#include "vlwin32.h"

constexpr DWORD kIoctlStorageQueryProperty = 0x002D1400u;   // IOCTL_STORAGE_QUERY_PROPERTY
constexpr DWORD kIoctlSmartSendDriveCommand = 0x0007C084u;  // SMART_SEND_DRIVE_COMMAND
constexpr DWORD kIoctlSmartRcvDriveData = 0x0007C088u;      // SMART_RCV_DRIVE_DATA
constexpr DWORD kIoctlAtaPassThrough = 0x0004D02Cu;         // IOCTL_ATA_PASS_THROUGH
constexpr DWORD kIoctlScsiPassThroughDirect = 0x0004D014u;  // IOCTL_SCSI_PASS_THROUGH_DIRECT (the XIDE request)
constexpr DWORD kIoctlScsiGetAddress = 0x00041018u;         // IOCTL_SCSI_GET_ADDRESS
constexpr DWORD kIoctlScsiGetInquiryData = 0x0004100Cu;     // IOCTL_SCSI_GET_INQUIRY_DATA

// The device paths the system opens.
constexpr const char kPhysicalDrivePathFormat[] = "\\\\.\\PhysicalDrive%u";
constexpr const char kScsiPortPathFormat[] = "\\\\.\\Scsi%u:";
constexpr DWORD kDevicePathSize = 32;
