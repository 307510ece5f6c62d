// When the data set was published and read, and whether a running worker still publishes it. The registry keeps
// a last write time per key; the newest among the data set's keys is the publication time. A value rewritten
// with the bytes it holds leaves that time alone (as a changed one does not), so it is the time of the last
// refresh only where every refresh changes a published byte: each disk's wear countdown steps on every poll
// while the poll interval is 1 to 1800 s.
#pragma once

#include <cstdint>
#include <string>

#include "dataset/dataset_decode.h"

// Times are FILETIME ticks: 100 ns since 1601-01-01 UTC; 0 is "not known".
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ull;

uint64_t fileTimeNow();
// "2026-12-25T12:26:22.123Z"
std::string fileTimeIso(uint64_t ticks);
// Seconds since 1970 with milliseconds, for JSON and metrics: "1766665582.123".
std::string fileTimeSecondsText(uint64_t ticks);
double fileTimeSeconds(uint64_t ticks);
// Back from seconds since 1970 (a saved document's); 0 for a negative or absurd number.
uint64_t fileTimeFromSeconds(double seconds);

// Older than two poll intervals and this, a polling worker's publication counts as stale.
constexpr uint64_t kStaleMarginSeconds = 60;
// The largest poll interval at which every refresh changes a disk's published wear countdown.
constexpr uint64_t kCountdownStepsUpToSeconds = 1800;

enum class Staleness { Unknown, Fresh, Stale };

struct PublicationAge {
    uint64_t publishedAt = 0;  // the newest last write time of the data set's keys
    uint64_t readAt = 0;
    Staleness staleness = Staleness::Unknown;
    uint64_t ageSeconds = 0;    // readAt - publishedAt, when both are known (0 when the clock went back)
    uint64_t limitSeconds = 0;  // two poll intervals and the margin, when judged
    std::string why;            // the judgement in words, or why there is none
};

// The newest last write time of the data set's own keys; 0 when none is known.
uint64_t publicationTime(const DecodedDataSet& set);
PublicationAge judgePublication(const DecodedDataSet& set, uint64_t readAt, SubServiceState running);
const char* stalenessName(Staleness s);  // "stale", "fresh", "unknown"
