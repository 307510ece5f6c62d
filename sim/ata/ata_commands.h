// The simulated ATA disk's own names for the commands it answers and their registers (ATA/ATAPI-8 ACS):
// IDENTIFY DEVICE, SMART RETURN STATUS with its signature, READ LOG EXT with its pages, and the device/head
// register. Written from the command set and not shared with the product's layouts, so that a wrong code in the
// product cannot be answered by the simulator as if it were right.
#pragma once

#include <cstdint>

constexpr uint8_t kSimAtaCmdIdentifyDevice = 0xEC;
constexpr uint8_t kSimAtaCmdSmart = 0xB0;
constexpr uint8_t kSimAtaCmdReadLogExt = 0x2F;

// SMART: the subcommand travels in the features register, and every SMART command carries 0x4F in LBA mid and
// 0xC2 in LBA high. RETURN STATUS answers them complemented (0xF4, 0x2C) when a threshold is exceeded.
constexpr uint8_t kSimSmartReturnStatus = 0xDA;
constexpr uint8_t kSimSmartSignatureMid = 0x4F;
constexpr uint8_t kSimSmartSignatureHigh = 0xC2;
constexpr uint8_t kSimSmartExceededMid = 0xF4;
constexpr uint8_t kSimSmartExceededHigh = 0x2C;

// READ LOG EXT: the log address in LBA low, the first page in LBA mid (and its 48-bit high byte), the page count
// in the sector count (0: 65536). Address 0 is the general purpose log directory.
constexpr uint32_t kSimLogPageBytes = 512;
constexpr uint8_t kSimLogDirectoryAddress = 0x00;

// The device/head register: bit 4 selects device 1 of a channel; bits 7 and 5 are set, as ATA-1 required and
// drivers still send them.
constexpr uint8_t kSimDeviceHeadDevice0 = 0xA0;
constexpr uint8_t kSimDeviceHeadDevice1 = 0xB0;
