// SATA register FISes as CSMI STP pass-through carries them: the command (host to device) FIS the system builds,
// and the status (device to host) FIS the controller returns. Offsets are from the start of the FIS.
#pragma once

#include "vlwin32.h"

constexpr BYTE kFisTypeRegisterHostToDevice = 0x27;
constexpr BYTE kFisTypeRegisterDeviceToHost = 0x34;
constexpr BYTE kFisCommandBit = 0x80;  // byte 1 of a host-to-device FIS: the FIS carries a command

constexpr DWORD kFisType = 0;
constexpr DWORD kFisFlags = 1;
constexpr DWORD kFisCommand = 2;   // host to device; status in a device-to-host FIS
constexpr DWORD kFisFeatures = 3;  // host to device; error in a device-to-host FIS
constexpr DWORD kFisStatus = kFisCommand;
constexpr DWORD kFisError = kFisFeatures;
constexpr DWORD kFisLbaLow = 4;
constexpr DWORD kFisLbaMid = 5;
constexpr DWORD kFisLbaHigh = 6;
constexpr DWORD kFisDevice = 7;
constexpr DWORD kFisSectorCount = 12;

constexpr BYTE kAtaStatusError = 0x01;  // status register ERR: the device did not complete the command

// The device byte addresses device 1 for a disk on an odd phy, as the controller's channels pair its phys.
constexpr BYTE kFisDeviceOddPhy = 0x10;
