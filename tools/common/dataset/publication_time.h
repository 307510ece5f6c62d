// When the data set was published and read, and whether a running worker still keeps it current. The registry
// keeps a last write time per key; the newest among the data set's keys is the publication time. A value rewritten
// with the bytes it holds leaves that time alone, so on a steady machine it is the time of the last change, not of
// the last refresh, and says nothing of whether a worker is alive. That is judged from the worker's status record
// (worker_status_read.h), which every refresh rewrites: its last refresh time, its interval and its state.
#pragma once

#include <cstdint>
#include <string>

#include "dataset/dataset_decode.h"
#include "dataset/worker_status_read.h"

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

// Older than two poll intervals and this, a polling worker's last refresh counts as stale.
constexpr uint64_t kStaleMarginSeconds = 60;

// Unknown: not judged (no status record, one that cannot be decoded, no time of reading). NotPolling and Stopped
// are the worker's own states, each with its time.
enum class Staleness { Unknown, Fresh, Stale, NotPolling, Stopped };

struct PublicationAge {
    uint64_t publishedAt = 0;  // the newest last write time of the data set's keys
    uint64_t readAt = 0;
    Staleness staleness = Staleness::Unknown;
    uint64_t ageSeconds = 0;    // readAt - publishedAt, when both are known (0 when the clock went back)
    uint64_t limitSeconds = 0;  // two poll intervals and the margin, when a polling worker is judged
    std::string why;            // the judgement in words, or why there is none
    // From the worker's status record; worker Unknown without one.
    bool statusPresent = false;  // a status record was found, decodable or not
    WorkerState worker = WorkerState::Unknown;
    uint64_t lastRefreshAt = 0;
    uint64_t refreshAgeSeconds = 0;  // readAt - lastRefreshAt (0 when the clock went back)
    uint64_t stateSince = 0;
    uint64_t intervalMs = 0;
    uint32_t refreshes = 0;
    uint32_t lastRefreshResult = 0;
    // The worker's state in words: "running, polling every 1 h", "running, not polling since <time>", "stopped",
    // "not running (...)"; empty without a record.
    std::string workerWords;
};

// The newest last write time of the data set's own keys; 0 when none is known.
uint64_t publicationTime(const DecodedDataSet& set);
// running: what the probe of the sub-service found (Unknown for a saved document that does not say).
PublicationAge judgePublication(const DecodedDataSet& set, const WorkerStatus& status, uint64_t readAt,
                                SubServiceState running);
const char* stalenessName(Staleness s);  // "stale", "fresh", "not polling", "stopped", "unknown"
// Two poll intervals and the margin, in whole seconds (rounded up).
uint64_t staleLimitSeconds(uint64_t intervalMs);
