// The health verdict: which record states set which exit-status bits, and that a data set that was not read, or
// that no worker keeps current, says so whatever its records hold.
#include <gtest/gtest.h>

#include "record_fixtures.h"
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

    DecodedDataSet decoded() const {
        DataSetHeader header{kHeaderRevision, overall, 60};
        return decodeDataSet(
            0, {{"SYSTEM\\VelmarStorage\\Ide", true, true, {{"MibStats", REG_BINARY, recordBytes(header)}}},
                {"SYSTEM\\VelmarStorage\\Ide\\AtaDisk", true, true, {{"AtaDisk000", REG_BINARY, recordBytes(disk)}}},
                {"SYSTEM\\VelmarStorage\\Ide\\Controller",
                 true,
                 true,
                 {{"Controller000", REG_BINARY, recordBytes(controller)}}},
                {"SYSTEM\\VelmarStorage\\Ide\\LogicalDrive",
                 true,
                 true,
                 {{"LogicalDrive000", REG_BINARY, recordBytes(drive)}}}});
    }
};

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
