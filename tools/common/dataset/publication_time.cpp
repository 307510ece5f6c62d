#include "dataset/publication_time.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

uint64_t fileTimeNow() {
    auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since1970).count()) * 10u +
           kFileTimeUnixEpoch;
}

std::string fileTimeIso(uint64_t ticks) {
    if (ticks < kFileTimeUnixEpoch) return "";
    uint64_t sinceEpoch = ticks - kFileTimeUnixEpoch;
    std::time_t seconds = static_cast<std::time_t>(sinceEpoch / kFileTimeTicksPerSecond);
    unsigned ms = static_cast<unsigned>((sinceEpoch % kFileTimeTicksPerSecond) / 10000);
    std::tm utc{};
#if defined(_WIN32)
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, ms);
    return text;
}

std::string fileTimeSecondsText(uint64_t ticks) {
    if (ticks < kFileTimeUnixEpoch) return "";
    uint64_t sinceEpoch = ticks - kFileTimeUnixEpoch;
    char text[64];
    std::snprintf(text, sizeof text, "%llu.%03llu",
                  static_cast<unsigned long long>(sinceEpoch / kFileTimeTicksPerSecond),
                  static_cast<unsigned long long>((sinceEpoch % kFileTimeTicksPerSecond) / 10000));
    return text;
}

double fileTimeSeconds(uint64_t ticks) {
    if (ticks < kFileTimeUnixEpoch) return 0;
    uint64_t sinceEpoch = ticks - kFileTimeUnixEpoch;
    // Whole milliseconds, so that a saved document reads back to the same text.
    return static_cast<double>(sinceEpoch / 10000) / 1000.0;
}

uint64_t fileTimeFromSeconds(double seconds) {
    // Up to the year 9999; anything else is no time.
    if (!(seconds > 0) || seconds > 253402300799.0) return 0;
    return static_cast<uint64_t>(std::llround(seconds * 1000.0)) * 10000u + kFileTimeUnixEpoch;
}

uint64_t publicationTime(const DecodedDataSet& set) {
    uint64_t newest = 0;
    for (const DecodedKey& k : set.keys)
        if (k.known && k.lastWrite > newest) newest = k.lastWrite;
    return newest;
}

const char* stalenessName(Staleness s) {
    switch (s) {
        case Staleness::Stale: return "stale";
        case Staleness::Fresh: return "fresh";
        case Staleness::NotPolling: return "not polling";
        case Staleness::Stopped: return "stopped";
        case Staleness::Unknown: break;
    }
    return "unknown";
}

uint64_t staleLimitSeconds(uint64_t intervalMs) { return (2 * intervalMs + 999) / 1000 + kStaleMarginSeconds; }

PublicationAge judgePublication(const DecodedDataSet& set, const WorkerStatus& status, uint64_t readAt,
                                SubServiceState running) {
    PublicationAge a;
    a.publishedAt = publicationTime(set);
    a.readAt = readAt;
    if (a.publishedAt != 0 && readAt != 0)
        a.ageSeconds = readAt > a.publishedAt ? (readAt - a.publishedAt) / kFileTimeTicksPerSecond : 0;
    auto unknown = [&](const std::string& why) {
        a.why = "not judged: " + why;
        return a;
    };
    a.statusPresent = status.present;
    if (!status.present)
        return unknown("no worker status record is published (a sub-service that keeps none), and the keys' "
                       "times move only when a published byte changes");
    if (!status.decoded()) return unknown(status.problem);
    a.worker = status.state;
    a.lastRefreshAt = status.lastRefreshTime;
    a.stateSince = status.stateSince;
    a.intervalMs = status.pollIntervalMs;
    a.refreshes = status.refreshCount;
    a.lastRefreshResult = status.lastRefreshResult;
    if (readAt != 0 && a.lastRefreshAt != 0)
        a.refreshAgeSeconds = readAt > a.lastRefreshAt ? (readAt - a.lastRefreshAt) / kFileTimeTicksPerSecond : 0;
    std::string since = status.stateSince != 0 ? fileTimeIso(status.stateSince) : "a time not known";
    std::string every = "polling every " + intervalWords(status.pollIntervalMs);
    std::string last = a.lastRefreshAt != 0 ? "last refresh " + fileTimeIso(a.lastRefreshAt) : "no refresh yet";
    switch (status.state) {
        case WorkerState::Polling: a.workerWords = "running, " + every; break;
        case WorkerState::NotPolling: a.workerWords = "running, not polling since " + since; break;
        default: a.workerWords = "stopped"; break;
    }
    if (status.state == WorkerState::Stopped) {
        a.staleness = Staleness::Stopped;
        a.why = "the worker stopped at " + since + " (" + last + "); the published values stay as it left them";
        return a;
    }
    if (running == SubServiceState::NotRunning) {
        // The record says a worker runs, but none does: it ended without saying so (its process ended).
        a.staleness = Staleness::Stale;
        a.workerWords = "not running (its record says " + std::string(workerStateName(status.state)) + ", " + last +
                        ")";
        a.why = "no sub-service runs, yet its status record says " + std::string(workerStateName(status.state)) +
                " (" + last + "): it ended without writing its end";
        return a;
    }
    if (readAt == 0) return unknown("the time it was read is not known");
    if (status.state == WorkerState::NotPolling) {
        uint64_t idle = readAt > status.stateSince && status.stateSince != 0
                            ? (readAt - status.stateSince) / kFileTimeTicksPerSecond
                            : 0;
        a.staleness = Staleness::NotPolling;
        a.why = "the worker runs but is not polling, since " + since + " (" + std::to_string(idle) +
                " s before the read); nothing keeps the published values current";
        return a;
    }
    a.limitSeconds = staleLimitSeconds(status.pollIntervalMs);
    std::string limit = "two poll intervals and " + std::to_string(kStaleMarginSeconds) + " s (" +
                        std::to_string(a.limitSeconds) + " s)";
    std::string age = "the last refresh ended " + std::to_string(a.refreshAgeSeconds) + " s before the read";
    if (a.lastRefreshAt == 0 || a.refreshAgeSeconds > a.limitSeconds) {
        a.staleness = Staleness::Stale;
        a.why = age + ", more than " + limit + ", while the worker is " + every +
                ": a refresh hangs, or the worker cannot take the data-set mutex";
    } else {
        a.staleness = Staleness::Fresh;
        a.why = age + ", within " + limit;
    }
    return a;
}
