// IDENTIFY DEVICE data: 256 little-endian words. Text fields hold two characters per word, the first in the high
// byte (ataString in dataset/ata_string.h turns them into record strings). Read the words through the helpers
// below, which take the word number the way ATA numbers them.
#pragma once

#include "platform/byte_order.h"
#include "vlwin32.h"

constexpr DWORD kIdentifyDataSize = 512;
constexpr DWORD kIdentifyWordCount = 256;

constexpr DWORD kIdentifyWordGeneralConfig = 0;  // bit 15 clear: an ATA device
constexpr DWORD kIdentifyWordSerial = 10;        // words 10-19, 20 characters
constexpr DWORD kIdentifySerialLength = 20;
constexpr DWORD kIdentifyWordFirmware = 23;  // words 23-26, 8 characters
constexpr DWORD kIdentifyFirmwareLength = 8;
constexpr DWORD kIdentifyWordModel = 27;  // words 27-46, 40 characters
constexpr DWORD kIdentifyModelLength = 40;
constexpr DWORD kIdentifyWordCapabilities = 49;
constexpr DWORD kIdentifyWordPioTiming = 51;  // high byte: the PIO mode the device was set to, as a one-bit mask
constexpr DWORD kIdentifyWordValidity = 53;
constexpr DWORD kIdentifyWordSectors28 = 60;  // words 60-61, low word first
constexpr DWORD kIdentifyWordMultiwordDma = 63;
constexpr DWORD kIdentifyWordPio = 64;  // advanced PIO modes
constexpr DWORD kIdentifyWordSataCapabilities = 76;
constexpr DWORD kIdentifyWordMajorVersion = 80;
constexpr DWORD kIdentifyWordCommandSetSupported2 = 83;
constexpr DWORD kIdentifyWordCommandSetEnabled2 = 86;
constexpr DWORD kIdentifyWordUltraDma = 88;
constexpr DWORD kIdentifyWordHardwareReset = 93;
constexpr DWORD kIdentifyWordSectors48 = 100;  // words 100-103, low word first
constexpr DWORD kIdentifyWordRotationRate = 217;
constexpr DWORD kIdentifyWordTransportMajor = 222;
constexpr DWORD kIdentifyWordIntegrity = 255;  // low byte signature, high byte checksum

// Word 49
constexpr WORD kIdentifyCapabilityDma = 0x0100;
constexpr WORD kIdentifyCapabilityLba = 0x0200;
// Word 53
constexpr WORD kIdentifyValidWords64To70 = 0x0002;
constexpr WORD kIdentifyValidWord88 = 0x0004;
// Words 63 (multiword DMA) and 88 (Ultra DMA): supported modes in the low byte (bit n: mode n and those below),
// the selected mode in the high byte (bit 8 + n: mode n). Word 63 has modes 0-2, word 88 modes 0-6.
constexpr WORD kIdentifyModesSupportedMask = 0x00FF;
constexpr DWORD kIdentifyModesSelectedShift = 8;
constexpr DWORD kIdentifyMultiwordDmaModes = 3;
constexpr DWORD kIdentifyUltraDmaModes = 7;
// Word 64: bit 0 PIO mode 3, bit 1 PIO mode 4 (modes 0-2 every device has).
constexpr WORD kIdentifyPioMode3 = 0x0001;
constexpr WORD kIdentifyPioMode4 = 0x0002;
// Word 76: the serial signalling speeds the device supports; 0 or 0xFFFF: not a serial device or not reported.
constexpr WORD kIdentifySataGen1 = 0x0002;  // 1.5 Gb/s
constexpr WORD kIdentifySataGen2 = 0x0004;  // 3.0 Gb/s
constexpr WORD kIdentifySataGen3 = 0x0008;  // 6.0 Gb/s
// Bit 0 is reserved as 0 by serial devices; parallel devices answer 0xFFFF or 0 in the whole word.
constexpr WORD kIdentifySataReservedZero = 0x0001;
// Words 83 and 86, bit 10: the 48-bit address feature set supported and enabled.
constexpr WORD kIdentify48BitAddress = 0x0400;
// Word 93, bit 13: the device detected an 80-conductor cable (parallel devices 0).
constexpr WORD kIdentifyCable80Conductor = 0x2000;
// Word 217: 0 not reported, 1 non-rotating media (a solid-state disk), 0x0401-0xFFFE revolutions per minute.
constexpr WORD kIdentifyRotationNotReported = 0x0000;
constexpr WORD kIdentifyRotationSolidState = 0x0001;
// Word 222, bits 15-12: the transport type, 0 parallel, 1 serial.
constexpr WORD kIdentifyTransportTypeMask = 0xF000;
constexpr WORD kIdentifyTransportSerial = 0x1000;
// Word 255: when its low byte is the signature, the sum of all 512 bytes is 0 modulo 256.
constexpr BYTE kIdentifyIntegritySignature = 0xA5;

// The helpers take a 512-byte IDENTIFY area; a word number beyond 255 reads as 0.
inline WORD identifyWord(const BYTE* data, DWORD word) {
    if (word >= kIdentifyWordCount) return 0;
    return readLe16(data, 2 * word);
}
inline DWORD identifyDword(const BYTE* data, DWORD firstWord) {
    return DWORD(identifyWord(data, firstWord)) | DWORD(identifyWord(data, firstWord + 1)) << 16;
}
inline unsigned long long identifyQword(const BYTE* data, DWORD firstWord) {
    return (unsigned long long)identifyDword(data, firstWord) | (unsigned long long)identifyDword(data, firstWord + 2)
                                                                    << 32;
}
inline bool identifyBit(const BYTE* data, DWORD word, WORD mask) { return (identifyWord(data, word) & mask) != 0; }
// The first byte of a text field, for ataString (length in characters, as the kIdentify...Length constants).
inline const BYTE* identifyText(const BYTE* data, DWORD firstWord) { return data + 2 * firstWord; }
// The highest mode whose bit is set in the bits of `modes` count of modes (mask already shifted), or -1.
inline int identifyHighestMode(WORD bits, DWORD modes) {
    for (int mode = int(modes) - 1; mode >= 0; --mode)
        if (bits & (1u << mode)) return mode;
    return -1;
}
inline int identifySupportedMode(const BYTE* data, DWORD word, DWORD modes) {
    return identifyHighestMode(WORD(identifyWord(data, word) & kIdentifyModesSupportedMask), modes);
}
inline int identifySelectedMode(const BYTE* data, DWORD word, DWORD modes) {
    return identifyHighestMode(WORD(identifyWord(data, word) >> kIdentifyModesSelectedShift), modes);
}
// True when word 255 carries the signature and the bytes sum to 0; data without the signature is not checked.
inline bool identifyChecksumSigned(const BYTE* data) {
    return data[2 * kIdentifyWordIntegrity] == kIdentifyIntegritySignature;
}
inline bool identifyChecksumGood(const BYTE* data) {
    BYTE sum = 0;
    for (DWORD i = 0; i < kIdentifyDataSize; ++i) sum = BYTE(sum + data[i]);
    return sum == 0;
}
