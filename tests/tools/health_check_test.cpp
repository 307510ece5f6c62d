// The health verdict: which record states set which exit-status bits, and that a data set that was not read, or
// that no worker keeps current, says so whatever its records hold.
#include <gtest/gtest.h>

#include "record_fixtures.h"
#include "dataset/worker_status.h"
#include "views/health_check.h"

namespace {

struct Machine {
    BYTE overall = 2;
    ControllerPublished controller = sampleController();
    AtaDiskPublished disk = sampleDisk();
    LogicalDrivePublished drive = sampleDrive();

    // All well: the samples' own states are degraded ones.
    Machine() {
        controller.condition = 2;
        disk.status = 2;
        disk.condition = 2;
        disk.wearStatus = 2;
        disk.wearUsed = 1200;
        drive.status = 2;
        drive.condition = 2;
    }

    // What a test does to the keys as the registry gives them: a key taken away, a value cut short.
    void (*alter)(std::vector<RegistryKeyCopy>&) = nullptr;

    std::vector<RegistryKeyCopy> keys() const {
        DataSetHeader header{kHeaderRevision, overall, 60};
        std::vector<RegistryKeyCopy> k = {
            {"SYSTEM\\VelmarStorage\\Ide", true, true, {{"MibStats", REG_BINARY, recordBytes(header)}}},
            {"SYSTEM\\VelmarStorage\\Ide\\AtaDisk", true, true, {{"AtaDisk000", REG_BINARY, recordBytes(disk)}}},
            {"SYSTEM\\VelmarStorage\\Ide\\AtapiDevice", true, true, {}},
            {"SYSTEM\\VelmarStorage\\Ide\\Controller",
             true,
             true,
             {{"Controller000", REG_BINARY, recordBytes(controller)}}},
            {"SYSTEM\\VelmarStorage\\Ide\\Device", true, true, {}},
            {"SYSTEM\\VelmarStorage\\Ide\\LogicalDrive",
             true,
             true,
             {{"LogicalDrive000", REG_BINARY, recordBytes(drive)}}}};
        if (alter != nullptr) alter(k);
        return k;
    }
    DecodedDataSet decoded() const { return decodeDataSet(0, keys()); }
};

void dropKey(std::vector<RegistryKeyCopy>& keys, const std::string& path) {
    for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i].path == path) keys.erase(keys.begin() + static_cast<long>(i));
}

TEST(Health, EachStateSetsItsBit) {
    struct Case {
        const char* what;
        void (*change)(Machine&);
        unsigned status;
    } cases[] = {
        {"all well", [](Machine&) {}, 0},
        {"overall degraded", [](Machine& m) { m.overall = 3; }, kHealthDegraded},
        {"overall failed", [](Machine& m) { m.overall = 4; }, kHealthFailed},
        {"a code outside the set is no verdict", [](Machine& m) { m.overall = 9; }, 0},
        {"controller degraded", [](Machine& m) { m.controller.condition = 3; }, kHealthDegraded},
        {"controller status failed", [](Machine& m) { m.controller.controllerStatus = 3; }, kHealthFailed},
        {"disk SMART threshold exceeded", [](Machine& m) { m.disk.status = 3; }, kHealthDegraded},
        {"disk SMART command failed", [](Machine& m) { m.disk.status = 4; }, kHealthFailed},
        {"disk condition failed", [](Machine& m) { m.disk.condition = 4; }, kHealthFailed},
        {"SSD at 95.00 % by its wear log", [](Machine& m) { m.disk.wearUsed = 9500; }, kHealthWorn},
        {"SSD at 94.99 %", [](Machine& m) { m.disk.wearUsed = 9499; }, 0},
        {"SSD flagged 98 % with its use unknown",
         [](Machine& m) {
             m.disk.wearUsed = kUnknown32;
             m.disk.wearStatus = 5;
         },
         kHealthWorn},
        {"SSD worn out",
         [](Machine& m) {
             m.disk.status = 5;
             m.disk.wearStatus = 6;
             m.disk.wearUsed = 10000;
         },
         kHealthFailed | kHealthWorn},
        {"no wear data",
         [](Machine& m) {
             m.disk.wearUsed = kUnknown32;
             m.disk.wearStatus = 1;
         },
         0},
        {"logical drive rebuilding", [](Machine& m) { m.drive.status = 4; }, kHealthDegraded},
        {"logical drive degraded",
         [](Machine& m) {
             m.drive.status = 3;
             m.drive.condition = 3;
         },
         kHealthDegraded},
        {"logical drive failed",
         [](Machine& m) {
             m.drive.status = 5;
             m.drive.condition = 4;
         },
         kHealthFailed},
        // What cannot be read is not whole, and never passes: it may be the failed disk.
        {"the AtaDisk key missing",
         [](Machine& m) {
             m.alter = [](std::vector<RegistryKeyCopy>& k) { dropKey(k, "SYSTEM\\VelmarStorage\\Ide\\AtaDisk"); };
         },
         kHealthNotWhole},
        {"an empty key missing",
         [](Machine& m) {
             m.alter = [](std::vector<RegistryKeyCopy>& k) { dropKey(k, "SYSTEM\\VelmarStorage\\Ide\\Device"); };
         },
         kHealthNotWhole},
        {"a disk value of one byte",
         [](Machine& m) {
             m.alter = [](std::vector<RegistryKeyCopy>& k) { k[1].values[0].data.resize(1); };
         },
         kHealthNotWhole},
        {"a disk value of another type",
         [](Machine& m) {
             m.alter = [](std::vector<RegistryKeyCopy>& k) { k[1].values[0].type = REG_SZ; };
         },
         kHealthNotWhole},
        {"a value the data set does not have",
         [](Machine& m) {
             m.alter = [](std::vector<RegistryKeyCopy>& k) { k[0].values.push_back({"Extra", REG_BINARY, {1}}); };
         },
         kHealthNotWhole},
        {"a failed drive beside a cut value",
         [](Machine& m) {
             m.drive.status = 5;
             m.alter = [](std::vector<RegistryKeyCopy>& k) { k[1].values[0].data.resize(120); };
         },
         kHealthFailed | kHealthNotWhole},
    };
    for (const Case& c : cases) {
        Machine m;
        c.change(m);
        HealthVerdict v = assessHealth(m.decoded(), true, SubServiceState::Running, "");
        EXPECT_EQ(c.status, v.status) << c.what << "\n" << healthText(v);
        for (const HealthProblem& p : v.problems) EXPECT_NE(0u, p.bit & c.status) << c.what << ": " << p.text;
    }
}

TEST(Health, ProblemsNameTheRecordAndTheVerdictItsBits) {
    Machine m;
    m.disk.wearUsed = 9612;
    m.disk.wearStatus = 4;
    m.drive.status = 5;
    std::string text = healthText(assessHealth(m.decoded(), true, SubServiceState::Running, ""));
    EXPECT_NE(std::string::npos, text.find("AtaDisk000 (controller 2, disk 7, VELMAR SSD 240 S3R14L): wear 4 95% or "
                                           "more used, 96.12% of the rated wear used\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("LogicalDrive000 (controller 2, drive 1, RAID 1): status 5 failed\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("verdict: FAILED, exit status 48 (16 failed, 32 SSD wear at 95% or more)\n"))
        << text;
    EXPECT_NE(
        std::string::npos,
        healthText(assessHealth(Machine().decoded(), true, SubServiceState::Running, "")).find("verdict: PASSED"));
}

TEST(Health, ADataSetThatIsNotWholeIsUnknownWithItsPlace) {
    Machine m;
    m.alter = [](std::vector<RegistryKeyCopy>& k) {
        k[1].values[0].data.resize(1);
        dropKey(k, "SYSTEM\\VelmarStorage\\Ide\\LogicalDrive");
    };
    HealthVerdict v = assessHealth(m.decoded(), true, SubServiceState::Running, "");
    std::string text = healthText(v);
    EXPECT_EQ(kHealthNotWhole, v.status) << text;
    EXPECT_NE(std::string::npos, text.find("not whole: AtaDisk000: 1 bytes, where AtaDisk values have 121\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("not whole: the key HKLM\\SYSTEM\\VelmarStorage\\Ide\\LogicalDrive is "
                                           "missing, so none of its values is judged\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("verdict: UNKNOWN, exit status 64 (64 the data set is not whole)\n")) << text;
    ASSERT_EQ(2u, v.problems.size());
    EXPECT_EQ("AtaDisk000", v.problems[1].value);
    EXPECT_EQ("", v.problems[0].value);
}

TEST(Health, OneValuesVerdictKeepsItsProblemsAndTheDataSets) {
    Machine m;
    m.disk.status = 4;
    m.drive.status = 3;
    HealthVerdict all = assessHealth(m.decoded(), true, SubServiceState::NotRunning, "no collect event");
    EXPECT_EQ(kHealthNotRunning | kHealthFailed | kHealthDegraded, all.status);
    HealthVerdict disk = healthOfValue(all, "AtaDisk000");
    EXPECT_EQ(kHealthNotRunning | kHealthFailed, disk.status) << healthText(disk);
    HealthVerdict drive = healthOfValue(all, "LogicalDrive000");
    EXPECT_EQ(kHealthNotRunning | kHealthDegraded, drive.status) << healthText(drive);
    EXPECT_EQ("stale: no sub-service is running (no collect event); the published values are not kept current\n"
              "degraded: LogicalDrive000 (controller 2, drive 1, RAID 1): status 3 degraded\n",
              healthProblemsText(drive));
}

WorkerStatusCopy workerStatusCopyOf(BYTE state, uint32_t intervalMs, uint64_t lastRefresh, uint64_t since) {
    WorkerStatusPublished p{};
    p.revision = kWorkerStatusRevision;
    p.workerState = state;
    p.pollIntervalMs = intervalMs;
    p.refreshCount = 7;
    p.lastRefreshTime = lastRefresh;
    p.stateSince = since;
    p.writtenAt = lastRefresh;
    WorkerStatusCopy c;
    c.present = true;
    c.type = REG_BINARY;
    c.data = recordBytes(p);
    return c;
}

// Liveness comes from the worker's status record, whatever the data set's keys say: a steady machine, or one
// whose disks are all behind CSMI controllers and never change a byte, has keys hours old while its worker polls.
TEST(Health, TheStatusRecordJudgesTheWorkerAtEveryInterval) {
    constexpr uint64_t kSecond = kFileTimeTicksPerSecond;
    const uint64_t refreshed = fileTimeFromSeconds(1798200000.0);
    const uint64_t keysWritten = refreshed - 30 * 24 * 3600 * kSecond;  // a month before: nothing changed since
    struct Case {
        const char* what;
        BYTE state;
        uint32_t intervalMs;
        uint64_t ageSeconds;
        SubServiceState running;
        Staleness expected;
        const char* words;
    } cases[] = {
        {"within two intervals and the margin", kWorkerPolling, 60000, 180, SubServiceState::Running, Staleness::Fresh,
         "running, polling every 1 min"},
        {"a second past them", kWorkerPolling, 60000, 181, SubServiceState::Running, Staleness::Stale,
         "running, polling every 1 min"},
        {"hourly, within", kWorkerPolling, 3600000, 7260, SubServiceState::Running, Staleness::Fresh,
         "running, polling every 1 h"},
        {"hourly, a refresh that hangs", kWorkerPolling, 3600000, 7261, SubServiceState::Running, Staleness::Stale,
         "running, polling every 1 h"},
        {"an interval of 0", kWorkerPolling, 0, 61, SubServiceState::Running, Staleness::Stale,
         "running, polling every 0 ms"},
        {"a saved document that does not say whether it ran", kWorkerPolling, 1500, 63, SubServiceState::Unknown,
         Staleness::Fresh, "running, polling every 1500 ms"},
        {"not polling", kWorkerNotPolling, 3600000, 100000, SubServiceState::Running, Staleness::NotPolling,
         "running, not polling since 2026-12-25T11:00:00.000Z"},
        {"stopped", kWorkerStopped, 3600000, 100000, SubServiceState::NotRunning, Staleness::Stopped, "stopped"},
        {"polling by its record, but no worker runs", kWorkerPolling, 60000, 5, SubServiceState::NotRunning,
         Staleness::Stale, "not running (its record says polling, last refresh 2026-12-25T12:00:00.000Z)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DataSetHeader header{kHeaderRevision, 2, static_cast<WORD>(c.intervalMs / 1000)};
        std::vector<RegistryKeyCopy> keys = {
            {"SYSTEM\\VelmarStorage\\Ide", true, true, {{"MibStats", REG_BINARY, recordBytes(header)}}, keysWritten},
            {"SYSTEM\\VelmarStorage\\Ide\\AtaDisk", true, true, {}, keysWritten}};
        DecodedDataSet set = decodeDataSet(0, keys);
        uint64_t read = refreshed + c.ageSeconds * kSecond;
        WorkerStatus status = decodeWorkerStatus(workerStatusCopyOf(c.state, c.intervalMs, refreshed, refreshed - 3600 * kSecond));
        PublicationAge age = judgePublication(set, status, read, c.running);
        EXPECT_EQ(c.expected, age.staleness) << age.why;
        EXPECT_EQ(c.words, age.workerWords);
        EXPECT_EQ(c.ageSeconds, age.refreshAgeSeconds);
        // Read whole or not (a refresh that hangs holds the mutex): the judgement sets its bit all the same.
        for (bool readOk : {true, false}) {
            HealthVerdict v = assessHealth(set, readOk, c.running, "no collect event", &age);
            bool staleBit = (v.status & kHealthNotRunning) != 0;
            EXPECT_EQ(c.expected == Staleness::Stale || c.expected == Staleness::NotPolling ||
                          c.running == SubServiceState::NotRunning,
                      staleBit)
                << healthText(v);
            EXPECT_EQ(healthText(v).find("no disk is published"), std::string::npos);
        }
    }
}

// Every interval up to an hour and ages around the limit, drawn at random: stale exactly past two intervals and
// 60 s, rounded up to the second.
TEST(Health, StaleExactlyPastTwoIntervalsAndTheMargin) {
    constexpr uint64_t kSecond = kFileTimeTicksPerSecond;
    const uint64_t refreshed = fileTimeFromSeconds(1798200000.0);
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    auto next = [&] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    DecodedDataSet set = decodeDataSet(0, {});
    for (int i = 0; i < 5000; ++i) {
        uint32_t interval = static_cast<uint32_t>(next() % 3600001);
        uint64_t limit = (2 * uint64_t(interval) + 999) / 1000 + 60;
        uint64_t age = limit - 3 + next() % 7;
        WorkerStatus status = decodeWorkerStatus(workerStatusCopyOf(kWorkerPolling, interval, refreshed, refreshed));
        PublicationAge a = judgePublication(set, status, refreshed + age * kSecond, SubServiceState::Running);
        ASSERT_EQ(age > limit ? Staleness::Stale : Staleness::Fresh, a.staleness)
            << "interval " << interval << " ms, " << age << " s: " << a.why;
        ASSERT_EQ(limit, a.limitSeconds);
    }
}

// A data set without the record (a sub-service that keeps none) or with one that cannot be decoded is not judged,
// however old its keys.
TEST(Health, WithoutADecodableRecordNothingIsJudged) {
    const uint64_t refreshed = fileTimeFromSeconds(1798200000.0);
    DecodedDataSet set = Machine().decoded();
    WorkerStatusCopy none;
    WorkerStatusCopy shortValue = workerStatusCopyOf(kWorkerPolling, 60000, refreshed, refreshed);
    shortValue.data.pop_back();
    WorkerStatusCopy wrongType = workerStatusCopyOf(kWorkerPolling, 60000, refreshed, refreshed);
    wrongType.type = REG_DWORD;
    WorkerStatusCopy laterRevision = workerStatusCopyOf(kWorkerPolling, 60000, refreshed, refreshed);
    laterRevision.data[0] = 2;
    WorkerStatusCopy badState = workerStatusCopyOf(9, 60000, refreshed, refreshed);
    for (const WorkerStatusCopy& c : {none, shortValue, wrongType, laterRevision, badState}) {
        PublicationAge a = judgePublication(set, decodeWorkerStatus(c), refreshed + 100000 * kFileTimeTicksPerSecond,
                                            SubServiceState::Running);
        EXPECT_EQ(Staleness::Unknown, a.staleness) << a.why;
        EXPECT_EQ(a.why.rfind("not judged: ", 0), 0u) << a.why;
        EXPECT_EQ(c.present, a.statusPresent);
        HealthVerdict v = assessHealth(set, true, SubServiceState::Running, "", &a);
        EXPECT_EQ(0u, v.status & kHealthNotRunning) << healthText(v);
    }
}

TEST(Health, TimesReadAsISO8601AndSeconds) {
    uint64_t t = fileTimeFromSeconds(1798202071.283);
    EXPECT_EQ("2026-12-25T12:34:31.283Z", fileTimeIso(t));
    EXPECT_EQ("1798202071.283", fileTimeSecondsText(t));
    EXPECT_DOUBLE_EQ(1798202071.283, fileTimeSeconds(t));
    EXPECT_EQ("1970-01-01T00:00:00.001Z", fileTimeIso(kFileTimeUnixEpoch + 10000));
    EXPECT_EQ(0u, fileTimeFromSeconds(-1));
    EXPECT_EQ(0u, fileTimeFromSeconds(1e300));
    EXPECT_EQ("", fileTimeIso(5));
}

TEST(Health, StaleOrUnreadDataSetsSaySo) {
    Machine m;
    m.disk.status = 4;
    HealthVerdict stale = assessHealth(m.decoded(), true, SubServiceState::NotRunning, "no collect event");
    EXPECT_EQ(kHealthNotRunning | kHealthFailed, stale.status) << healthText(stale);
    EXPECT_NE(std::string::npos, healthText(stale).find("no collect event")) << healthText(stale);
    // A saved document that does not say whether a worker ran sets no bit for it.
    EXPECT_EQ(kHealthFailed, assessHealth(m.decoded(), true, SubServiceState::Unknown, "").status);
    // What was not read whole is not judged: its values may be half-written.
    HealthVerdict unread = assessHealth(m.decoded(), false, SubServiceState::Running, "");
    EXPECT_EQ(kHealthNotRead, unread.status) << healthText(unread);
    EXPECT_NE(std::string::npos, healthText(unread).find("verdict: UNKNOWN"));
    HealthVerdict missing =
        assessHealth(decodeDataSet(ERROR_FILE_NOT_FOUND, {}), false, SubServiceState::NotRunning, "");
    EXPECT_EQ(kHealthNotRead | kHealthNotRunning, missing.status) << healthText(missing);
}

}  // namespace
