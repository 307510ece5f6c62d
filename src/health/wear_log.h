// The two log pages the wear gauge reads with READ LOG EXT (device/read_log_ext.h): page 0 of the general purpose
// log directory and page 0 of the vendor wear log. Both are device replies: only the bytes named here are read,
// and only inside the length the device transferred.
#pragma once

#include "dataset/records.h"
#include "device/read_log_ext.h"

// General purpose log directory (log address 0): word N holds the number of pages of log N; word 0 is the logging
// version. Each is only tested for zero.
constexpr DWORD kLogDirectoryVersion = 0;                      // bytes 0-1
constexpr BYTE kLogAddressWear = 0xB6;                         // the vendor wear log
constexpr DWORD kLogDirectoryWearPages = 2 * kLogAddressWear;  // bytes 364-365
static_assert(kLogDirectoryWearPages == 364 && kLogDirectoryWearPages + 2 <= kLogPageSize);

// Vendor wear log page (log address 0xB6, page 0). Counters are big-endian, high byte first.
constexpr DWORD kWearPageFlags = 14;
constexpr BYTE kWearFlagWornOut = 0x08;
constexpr DWORD kWearPagePowerOnHours = 18;   // 2 bytes
constexpr DWORD kWearPageEnduranceUsed = 26;  // 2 bytes, hundredths of a percent
constexpr DWORD kWearPageSignature = 64;      // 4 bytes
constexpr DWORD kWearSignatureSize = 4;
constexpr char kWearSignature[] = "QX03";
static_assert(sizeof kWearSignature == kWearSignatureSize + 1);
static_assert(kWearPageSignature + kWearSignatureSize <= kLogPageSize);

// The wear log's own result beside the Windows errors: there is no wear log to take (a disk that is no SSD, a
// directory that does not list the log, a page of an older format, or a device that transferred nothing or
// answered a length or offset outside the request).
constexpr DWORD kWearLogNotThere = 1;

// Reads page 0 of the log at logAddress from the disk into page (kLogPageSize bytes, zero-filled first; bytes the
// device did not transfer stay 0). 0; the allocation error; the device-control error; or kWearLogNotThere when the
// device transferred nothing or answered a length or offset outside the request.
DWORD readLogPage(AtaDiskRecord* disk, BYTE logAddress, BYTE* page);

// The checks on a page already read, kept apart from the reads so that a page's bytes decide alone.
bool logDirectoryListsWearLog(const BYTE* directory);
// Older formats of the page compare lower than kWearSignature, byte by byte and unsigned; equal or later ones are
// accepted.
bool wearSignatureAccepted(const BYTE* page);
// Stores the page's power-on hours and endurance used, and raises wearOutFlag when the page flags wear-out.
void takeWearPage(AtaDiskRecord* disk, const BYTE* page);
