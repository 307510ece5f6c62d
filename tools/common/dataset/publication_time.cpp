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
        case Staleness::Unknown: break;
    }
    return "unknown";
}

PublicationAge judgePublication(const DecodedDataSet& set, uint64_t readAt, SubServiceState running) {
    PublicationAge a;
    a.publishedAt = publicationTime(set);
    a.readAt = readAt;
    if (a.publishedAt != 0 && readAt != 0)
        a.ageSeconds = readAt > a.publishedAt ? (readAt - a.publishedAt) / kFileTimeTicksPerSecond : 0;
    auto unknown = [&](const std::string& why) {
        a.why = "not judged: " + why;
        return a;
    };
    if (set.result != ERROR_SUCCESS) return unknown("the data set is not published");
    if (a.publishedAt == 0) return unknown("the keys' last write times are not known");
    if (readAt == 0) return unknown("the time it was read is not known");
    if (running == SubServiceState::NotRunning) return unknown("no sub-service runs");
    if (running == SubServiceState::Unknown) return unknown("whether a sub-service runs is not known");
    auto headers = set.records(RecordType::Header);
    if (headers.empty()) return unknown("MibStats is not published whole");
    uint64_t interval = headers.front()->number("pollIntervalSeconds");
    if (interval == 0 || interval > kCountdownStepsUpToSeconds)
        return unknown("at a poll interval of " + std::to_string(interval) +
                       " s a refresh that finds nothing changed writes no new bytes, so the time is that of the "
                       "last change");
    if (set.records(RecordType::AtaDisk).empty())
        return unknown("no disk is published, so a refresh that finds nothing changed writes no new bytes");
    a.limitSeconds = 2 * interval + kStaleMarginSeconds;
    std::string age = std::to_string(a.ageSeconds) + " s old";
    std::string limit = "two poll intervals and " + std::to_string(kStaleMarginSeconds) + " s (" +
                        std::to_string(a.limitSeconds) + " s)";
    if (a.ageSeconds > a.limitSeconds) {
        a.staleness = Staleness::Stale;
        a.why = "the publication is " + age + ", older than " + limit +
                ", while a worker runs: it is not polling, or its polls do not publish";
    } else {
        a.staleness = Staleness::Fresh;
        a.why = "the publication is " + age + ", within " + limit;
    }
    return a;
}
