// The wear gauge's arithmetic and page checks, on disk records and page bytes built here; its reads through a
// simulated drive are in wear_poll_test.cpp.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "dataset/record_lists.h"
#include "health/wear_gauge.h"
#include "health/wear_log.h"
#include "system_fixture.h"

namespace {

class WearGaugeTest : public SystemTest {
protected:
    void TearDown() override {
        releaseControllers(dataSet.controllers);
        SystemTest::TearDown();
    }
    AtaDiskRecord* solidStateDisk() {
        if (controller == nullptr) controller = addController(&dataSet, 0);
        AtaDiskRecord* disk = addDisk(controller);
        disk->published.mediaType = kWearSolidStateMedia;
        return disk;
    }
    DataSet dataSet{};
    ControllerRecord* controller = nullptr;
};

// Polls after a fresh disk (countdown 0) whose step brings the countdown to 0, i.e. the polls that read the log.
std::vector<unsigned> readingPolls(ControllerRecord* controller, AtaDiskRecord* disk, DWORD interval, unsigned polls) {
    std::vector<unsigned> reads;
    for (unsigned poll = 1; poll <= polls; ++poll) {
        controller->pollIntervalSeconds = interval;  // as every refresh restores it
        stepWearCountdown(controller, disk);
        if (disk->published.wearCountdown == 0) reads.push_back(poll);
    }
    return reads;
}

TEST_F(WearGaugeTest, CountdownReadsAboutOnceAnHourWhateverTheInterval) {
    struct Case {
        DWORD interval;
        unsigned period;          // the log is read on every period-th poll
        DWORD storedInterval;     // the controller's interval after a reload
        DWORD reloadedCountdown;  // after the first poll
    };
    const Case cases[] = {
        {0, 1, 0, 0},  // the discovery poll: read at once
        {1, 3600, 1, 3599}, {60, 60, 60, 59},   {1800, 2, 1800, 1}, {1801, 1, 1801, 0},  // 3600 / 1801 is 1
        {3600, 1, 3600, 0}, {7200, 1, 3600, 0},  // clamped, so the countdown never reloads to 0 and wraps
    };
    for (const Case& c : cases) {
        AtaDiskRecord* disk = solidStateDisk();
        controller->pollIntervalSeconds = c.interval;
        stepWearCountdown(controller, disk);
        EXPECT_EQ(DWORD(disk->published.wearCountdown), c.reloadedCountdown) << c.interval;
        EXPECT_EQ(controller->pollIntervalSeconds, c.storedInterval) << c.interval;

        AtaDiskRecord* fresh = solidStateDisk();
        const unsigned polls = 3 * c.period;
        std::vector<unsigned> expected;
        for (unsigned poll = c.period; poll <= polls; poll += c.period) expected.push_back(poll);
        EXPECT_EQ(readingPolls(controller, fresh, c.interval, polls), expected) << c.interval;
    }
}

TEST_F(WearGaugeTest, DiscoveryPollReadsThenTheFirstRefreshReloads) {
    AtaDiskRecord* disk = solidStateDisk();
    controller->pollIntervalSeconds = 0;
    stepWearCountdown(controller, disk);
    EXPECT_EQ(DWORD(disk->published.wearCountdown), 0u);
    // The refresh has copied the configured minute into the controller.
    std::vector<unsigned> reads = readingPolls(controller, disk, 60, 120);
    EXPECT_EQ(reads, (std::vector<unsigned>{60, 120}));
}

// Expected remainingHours were computed outside the code under test with python3, each operation rounded to
// single precision through struct:
//   f32 = lambda x: struct.unpack('<f', struct.pack('<f', x))[0]
//   K = struct.unpack('<f', struct.pack('<I', 0x38D1B717))[0]
//   u = f32(f32(w) * K); x = f32(f32(h) / u); x = f32(x - f32(h)); remaining = math.trunc(x)
// (double arithmetic rounded to single after each operation gives the single-precision result of +, -, *, /).
// Negative results are stored as 0 (see wearRemainingHours); the value the formula gives is noted beside them.
struct AssessCase {
    DWORD powerOnHours;
    DWORD wearUsed;
    BYTE wearOutFlag;
    DWORD remainingHours;
    BYTE wearStatus;
    BYTE diskStatus;  // 5 when the gauge marks the disk worn out, else the 1 it started with
};

TEST_F(WearGaugeTest, RemainingHoursAndWearStatusFromTheStoredCounters) {
    const AssessCase cases[] = {
        {3600, 5000, 0, 3600, 2, 1},
        {1000, 5000, 0, 1000, 3, 1},
        {1000, 9500, 0, 52, 4, 1},   // exact 52.63
        {5000, 9800, 0, 102, 5, 1},  // exact 102.04
        {100, 10000, 0, 0, 5, 1},
        {100, 10000, 1, 0, 6, 5},     // all used and flagged: worn out
        {100, 9999, 1, 0, 5, 1},      // flagged, but endurance left: 100 / 0.9999 - 100 = 0.01
        {1368, 5000, 0, 1368, 2, 1},  // 57 days
        {1367, 5000, 0, 1367, 3, 1},  // one hour less: 56 days
        {100, 9499, 0, 5, 3, 1},
        {100, 9799, 0, 2, 4, 1},
        {8760, 2500, 0, 26280, 2, 1},
        {1, 1, 0, 9999, 2, 1},
        {12345, 678, 0, 169734, 2, 1},  // exact 169734.65
        // Large hours over small wear: single precision is many hours off the exact value.
        {65534, 1, 0, 655274496, 2, 1},  // exact 655274466
        {50000, 3, 0, 166616672, 2, 1},  // exact 166616666.67
        {40000, 7, 0, 57102860, 2, 1},   // exact 57102857.14
        // Above 100 %: the formula goes negative.
        {9995, 10001, 0, 0, 5, 1},   // formula -1, which would read as the no-value marker
        {20000, 10001, 0, 0, 5, 1},  // formula -2 (exact -1.9998)
        {10000, 20000, 0, 0, 5, 1},  // formula -5000
        {30000, 15000, 1, 0, 6, 5},  // formula -10000
        {65534, 32767, 0, 0, 5, 1},  // the largest in range; formula -45534
        // Nothing to estimate from.
        {0, 5000, 0, kUnknown32, 2, 1},
        {5000, 0, 0, kUnknown32, 2, 1},
        {0, 9600, 0, kUnknown32, 4, 1},
    };
    for (const AssessCase& c : cases) {
        AtaDiskRecord* disk = solidStateDisk();
        disk->published.powerOnHours = c.powerOnHours;
        disk->published.wearUsed = c.wearUsed;
        disk->published.wearOutFlag = c.wearOutFlag;
        disk->published.wearStatusCopy = 0;
        assessWear(disk);
        const AtaDiskPublished& p = disk->published;
        SCOPED_TRACE(testing::Message() << c.powerOnHours << " h, " << c.wearUsed);
        EXPECT_EQ(DWORD(p.remainingHours), DWORD(c.remainingHours));
        EXPECT_EQ(p.wearStatus, c.wearStatus);
        EXPECT_EQ(p.wearStatusCopy, c.wearStatus);
        EXPECT_EQ(p.status, c.diskStatus);
        EXPECT_EQ(p.wearDataInvalid, 0);
        EXPECT_EQ(DWORD(p.powerOnHours), DWORD(c.powerOnHours));
        EXPECT_EQ(DWORD(p.wearUsed), DWORD(c.wearUsed));
    }
}

TEST_F(WearGaugeTest, OutOfRangeCountersInvalidateTheDataForGood) {
    struct Case {
        DWORD powerOnHours;
        DWORD wearUsed;
        bool invalid;
    };
    const Case cases[] = {
        {0xFFFF, 100, true},
        {0xFFFE, 100, false},
        {0x10000, 100, false},  // only exactly 0xFFFF marks the hours; the page cannot give more
        {100, 0x8000, true},
        {100, 0x7FFF, false},
        {kUnknown32, kUnknown32, true},  // a poll that found no page to read
        {100, kUnknown32, true},
    };
    for (const Case& c : cases) {
        AtaDiskRecord* disk = solidStateDisk();
        disk->published.powerOnHours = c.powerOnHours;
        disk->published.wearUsed = c.wearUsed;
        assessWear(disk);
        const AtaDiskPublished& p = disk->published;
        SCOPED_TRACE(testing::Message() << std::hex << c.powerOnHours << " h, " << c.wearUsed);
        EXPECT_EQ(p.wearDataInvalid, c.invalid ? 1 : 0);
        if (c.invalid) {
            EXPECT_EQ(DWORD(p.powerOnHours), kUnknown32);
            EXPECT_EQ(DWORD(p.wearUsed), kUnknown32);
            EXPECT_EQ(DWORD(p.remainingHours), kUnknown32);
            EXPECT_EQ(p.wearStatus, kWearStatusOther);
            EXPECT_EQ(p.wearStatusCopy, kWearStatusOther);
        } else {
            EXPECT_NE(p.wearStatus, kWearStatusOther);
        }
    }

    // Later sane counters are assessed again, but the classification stays "other".
    AtaDiskRecord* disk = solidStateDisk();
    disk->published.powerOnHours = 0xFFFF;
    disk->published.wearUsed = 5000;
    assessWear(disk);
    disk->published.powerOnHours = 3600;
    disk->published.wearUsed = 5000;
    assessWear(disk);
    EXPECT_EQ(disk->published.wearDataInvalid, 1);
    EXPECT_EQ(DWORD(disk->published.remainingHours), 3600u);
    EXPECT_EQ(DWORD(disk->published.powerOnHours), 3600u);
    EXPECT_EQ(disk->published.wearStatus, kWearStatusOther);
}

TEST_F(WearGaugeTest, FlaggedDriveWithInvalidCountersIsStillWornOut) {
    AtaDiskRecord* disk = solidStateDisk();
    disk->published.powerOnHours = 0xFFFF;
    disk->published.wearUsed = 10000;
    disk->published.wearOutFlag = 1;
    assessWear(disk);
    EXPECT_EQ(disk->published.wearStatus, kWearStatusOther);
    EXPECT_EQ(disk->published.status, kDiskStatusWornOut);
}

// Page 0xB6 with the given counters and flag byte, and a signature.
std::array<BYTE, kLogPageSize> wearPage(WORD hours, WORD used, BYTE flags, const char* signature = "QX03") {
    std::array<BYTE, kLogPageSize> page{};
    page[14] = flags;
    page[18] = BYTE(hours >> 8);
    page[19] = BYTE(hours);
    page[26] = BYTE(used >> 8);
    page[27] = BYTE(used);
    std::memcpy(&page[64], signature, 4);
    return page;
}

TEST_F(WearGaugeTest, PageSignatureComparesUnsignedByteByByte) {
    struct Case {
        const char* signature;
        bool accepted;
    };
    const Case cases[] = {
        {"QX03", true},
        {"QX02", false},
        {"QX04", true},
        {"QW99", false},
        {"QY00", true},
        {"PX03", false},
        {"RA00", true},
        {"QX0\xB3", true},  // above '3' unsigned, negative as a signed char
        {"\x80"
         "X03",
         true},
        {"\0\0\0\0", false},
        {"QX0", false},
    };
    for (const Case& c : cases) {
        auto page = wearPage(1, 1, 0, c.signature);
        EXPECT_EQ(wearSignatureAccepted(page.data()), c.accepted) << c.signature;
    }
}

TEST_F(WearGaugeTest, PageCountersAreBigEndianAndTheFlagIsBitThreeAndSticks) {
    AtaDiskRecord* disk = solidStateDisk();
    takeWearPage(disk, wearPage(0x1234, 0x0102, 0xF7).data());
    EXPECT_EQ(DWORD(disk->published.powerOnHours), 0x1234u);
    EXPECT_EQ(DWORD(disk->published.wearUsed), 0x0102u);
    EXPECT_EQ(disk->published.wearOutFlag, 0);
    takeWearPage(disk, wearPage(0xFFFE, 0x8001, 0x08).data());
    EXPECT_EQ(DWORD(disk->published.powerOnHours), 0xFFFEu);
    EXPECT_EQ(DWORD(disk->published.wearUsed), 0x8001u);
    EXPECT_EQ(disk->published.wearOutFlag, 1);
    takeWearPage(disk, wearPage(1, 2, 0x00).data());
    EXPECT_EQ(disk->published.wearOutFlag, 1);
}

TEST_F(WearGaugeTest, DirectoryListsTheWearLogOnlyWithAVersionAndPages) {
    struct Case {
        WORD version;
        WORD wearPages;
        bool listed;
    };
    const Case cases[] = {{1, 1, true}, {0, 1, false}, {1, 0, false}, {0x0100, 0x0100, true}, {0, 0, false}};
    for (const Case& c : cases) {
        std::array<BYTE, kLogPageSize> directory{};
        directory[0] = BYTE(c.version);
        directory[1] = BYTE(c.version >> 8);
        directory[364] = BYTE(c.wearPages);
        directory[365] = BYTE(c.wearPages >> 8);
        directory[2 * 0xB5] = 1;  // a neighbouring log's count says nothing about 0xB6
        EXPECT_EQ(logDirectoryListsWearLog(directory.data()), c.listed) << c.version << " " << c.wearPages;
    }
}

}  // namespace
