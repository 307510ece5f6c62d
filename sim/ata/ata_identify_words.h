// The simulated ATA disk's own names for what it writes and reads: the IDENTIFY DEVICE words (ATA/ATAPI-8 ACS)
// and the bytes of a SATA register FIS. Written from the interfaces themselves and not shared with the product's
// layouts, so that a mistake in the product's names cannot hide in the simulator; the recorded replies of real
// drives stay the independent check of both.
#pragma once

#include <cstdint>

// IDENTIFY DEVICE data: 256 little-endian words.
constexpr unsigned kSimIdGeneralConfig = 0;  // 0x0040: fixed device
constexpr unsigned kSimIdCylinders = 1;      // default geometry, words 1, 3 and 6
constexpr unsigned kSimIdHeads = 3;
constexpr unsigned kSimIdSectorsPerTrack = 6;
constexpr unsigned kSimIdSerial = 10;  // words 10-19, 20 characters
constexpr unsigned kSimIdSerialLength = 20;
constexpr unsigned kSimIdFirmware = 23;  // words 23-26, 8 characters
constexpr unsigned kSimIdFirmwareLength = 8;
constexpr unsigned kSimIdModel = 27;  // words 27-46, 40 characters
constexpr unsigned kSimIdModelLength = 40;
constexpr unsigned kSimIdMaxSectorsPerDrq = 47;  // high byte 0x80
constexpr unsigned kSimIdCapabilities = 49;
constexpr uint16_t kSimIdCapabilityDma = 1u << 8;
constexpr uint16_t kSimIdCapabilityLba = 1u << 9;
constexpr unsigned kSimIdCapabilities2 = 50;  // bit 14 set, bit 15 clear: the word is valid
constexpr unsigned kSimIdValidity = 53;
constexpr uint16_t kSimIdValidWords64To70 = 1u << 1;
constexpr uint16_t kSimIdValidWord88 = 1u << 2;
constexpr unsigned kSimIdSectors28 = 60;  // words 60-61, low word first
constexpr unsigned kSimIdMultiwordDma = 63;
constexpr unsigned kSimIdModesSelectedShift = 8;  // words 63 and 88: supported modes low, the selected one high
constexpr unsigned kSimIdPio = 64;
constexpr uint16_t kSimIdPioMode3 = 1u << 0;
constexpr uint16_t kSimIdPioMode4 = 1u << 1;
constexpr unsigned kSimIdCycleTimesFirst = 65;  // words 65-68: minimum cycle times, ns
constexpr unsigned kSimIdCycleTimesLast = 68;
constexpr unsigned kSimIdSataCapabilities = 76;
constexpr unsigned kSimIdMajorVersion = 80;
constexpr unsigned kSimIdCommandSetSupported1 = 82;    // bit 0: SMART
constexpr unsigned kSimIdCommandSetSupported2 = 83;    // bit 14 set; bit 10: 48-bit addresses
constexpr unsigned kSimIdCommandSetSupportedExt = 84;  // bit 14 set
constexpr unsigned kSimIdCommandSetEnabled1 = 85;      // bit 0: SMART enabled
constexpr unsigned kSimIdCommandSetEnabled2 = 86;      // bit 10: 48-bit addresses enabled
constexpr unsigned kSimIdCommandSetDefault = 87;       // bit 14 set
constexpr uint16_t kSimIdSmart = 1u << 0;
constexpr uint16_t kSimIdWordValid = 1u << 14;
constexpr uint16_t kSimId48BitAddress = 1u << 10;
constexpr unsigned kSimIdUltraDma = 88;
constexpr unsigned kSimIdHardwareReset = 93;
constexpr uint16_t kSimIdCable80Conductor = 1u << 13;
constexpr unsigned kSimIdSectors48 = 100;  // words 100-103, low word first
// Word 217: 0 not reported, 1 non-rotating media (a solid-state disk), else revolutions per minute.
constexpr unsigned kSimIdRotationRate = 217;
constexpr uint16_t kSimIdRotationSolidState = 1;
constexpr unsigned kSimIdTransportMajor = 222;
// Word 255: the signature in its low byte, and a checksum in its high byte that makes all 512 bytes sum to 0.
constexpr unsigned kSimIdChecksummedBytes = 510;
constexpr unsigned kSimIdSignatureByte = 510;
constexpr unsigned kSimIdChecksumByte = 511;
constexpr uint8_t kSimIdIntegritySignature = 0xA5;

// A word of the 512 bytes, low byte first.
inline uint16_t simIdWord(const uint8_t* data, unsigned word) {
    return uint16_t(data[2 * word] | unsigned(data[2 * word + 1]) << 8);
}

// Register FIS, host to device (type 0x27) and device to host (type 0x34).
constexpr unsigned kSimFisType = 0;
constexpr unsigned kSimFisFlags = 1;     // host to device: bit 7, a command
constexpr unsigned kSimFisCommand = 2;   // device to host: status
constexpr unsigned kSimFisFeatures = 3;  // device to host: error
constexpr unsigned kSimFisLbaLow = 4;
constexpr unsigned kSimFisLbaMid = 5;
constexpr unsigned kSimFisLbaHigh = 6;
constexpr unsigned kSimFisDevice = 7;
constexpr unsigned kSimFisLbaLowExp = 8;
constexpr unsigned kSimFisLbaMidExp = 9;
constexpr unsigned kSimFisLbaHighExp = 10;
constexpr unsigned kSimFisFeaturesExp = 11;
constexpr unsigned kSimFisSectorCount = 12;
constexpr unsigned kSimFisSectorCountExp = 13;
constexpr uint8_t kSimFisTypeHostToDevice = 0x27;
constexpr uint8_t kSimFisTypeDeviceToHost = 0x34;
constexpr uint8_t kSimFisCommandBit = 0x80;
