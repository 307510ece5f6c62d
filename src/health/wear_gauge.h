// The SSD wear gauge: from the vendor wear log of a solid-state serial disk it keeps the disk's power-on hours,
// endurance used, estimated remaining life and wear classification, and marks a drive that flags itself worn out.
// It has no thread or timer of its own: every disk poll steps its countdown and then evaluates.
#pragma once

#include "dataset/records.h"

// mediaType of a non-rotating serial disk (IDENTIFY word 217 = 1); only these carry the wear log.
constexpr BYTE kWearSolidStateMedia = 3;

// wearStatus.
constexpr BYTE kWearStatusOther = 1;  // no classification
constexpr BYTE kWearStatusOk = 2;
constexpr BYTE kWearStatusLifeShort = 3;  // 56 days of life or less left
constexpr BYTE kWearStatusUsed95 = 4;     // 95 % or more of the endurance used
constexpr BYTE kWearStatusUsed98 = 5;     // 98 % or more used
constexpr BYTE kWearStatusWornOut = 6;    // all endurance used and flagged by the drive

// wearUsed counts hundredths of a percent.
constexpr DWORD kWearUsedAll = 10000;
constexpr DWORD kWearUsed98 = 9800;
constexpr DWORD kWearUsed95 = 9500;
constexpr DWORD kWearShortLifeDays = 56;

// The log is read about once an hour whatever the poll interval: the countdown reloads to this many seconds'
// worth of polls, and a longer interval is clamped to it.
constexpr DWORD kWearReadPeriodSeconds = 3600;

// The drive's log counters are 16 bits wide: an hours field of all ones, or an endurance of 0x8000 or more
// (327.68 %), is no reading at all.
constexpr DWORD kWearHoursOutOfRange = 0xFFFF;
constexpr DWORD kWearUsedOutOfRange = 0x8000;

// First step of every poll: counts down the polls until the log is read again; the log is read in the poll that
// brings wearCountdown to 0. May lower the controller's in-memory interval to kWearReadPeriodSeconds.
void stepWearCountdown(ControllerRecord* controller, AtaDiskRecord* disk);
// Second step of every poll: 0, or the non-zero result of the step that stopped the evaluation (the poll ignores
// it). May set the disk's status to worn out.
DWORD evaluateWear(AtaDiskRecord* disk);
// 0 when the drive's log directory lists the wear log; otherwise the disk's wear counters become "no value".
DWORD checkWearLogDirectory(AtaDiskRecord* disk);
// Reads the wear log page; 0 when it was read and accepted, after which powerOnHours, wearUsed and wearOutFlag
// hold the page's values. On failure nothing in the record changes.
DWORD readWearLog(AtaDiskRecord* disk);
// Sets wearStatus (and wearStatusCopy) from the stored counters; the disk's status becomes worn out when the drive
// has used all its endurance and flagged itself worn out.
void classifyWear(AtaDiskRecord* disk);

// The part of evaluateWear that works on the stored counters, whether or not this poll read the page: the range
// check, the remaining life and the classification.
void assessWear(AtaDiskRecord* disk);
// Marks the counters "no value" and the data invalid for good when either is out of the drive's range.
void checkWearRange(AtaDiskRecord* disk);
// Remaining life in hours from the hours run and the endurance used, or kUnknown32 when either is 0 or unknown.
DWORD wearRemainingHours(DWORD powerOnHours, DWORD wearUsed);
