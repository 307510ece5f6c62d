// pollDisk and the wear gauge against a simulated physical drive: the SMART verdict and the wear log decide the
// disk's status and condition; the refresh polls the monitored disks.
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "ata/ata_disk_model.h"
#include "ata/wear_log_pages.h"
#include "dataset/publish.h"
#include "dataset/record_lists.h"
#include "device/device_access.h"
#include "device/ata_transport.h"
#include "device/device_codes.h"
#include "device/read_log_ext.h"
#include "vlwin32_test.h"
#include "drive/physical_drive_model.h"
#include "health/disk_poll.h"
#include "health/refresh.h"
#include "health/wear_gauge.h"
#include "system_fixture.h"

namespace {

class DiskPollTest : public SystemTest {
protected:
    void SetUp() override {
        SystemTest::SetUp();
        simAddPort(machine, 0, "atapi");
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        controller = addController(&dataSet, 0, kKindStandardIde);
    }
    void TearDown() override {
        releaseControllers(dataSet.controllers);
        SystemTest::TearDown();
    }

    // A disk record on physical drive `number`, whose ATA disk answers from `description`.
    AtaDiskRecord* diskOn(unsigned number, SimAtaDiskDescription description, BYTE mediaType) {
        ataDisks[number] = std::make_shared<SimAtaDisk>(std::move(description));
        SimPhysicalDriveDescription drive;
        drive.disk = ataDisks[number];
        drives[number] = simAddPhysicalDrive(machine, number, drive);
        AtaDiskRecord* disk = addDisk(controller);
        EXPECT_EQ(openPhysicalDrive(BYTE(number), &disk->handle), 0u);
        disk->published.mediaType = mediaType;
        return disk;
    }
    AtaDiskRecord* ssd(unsigned number, const SimWearLog& log, SimSmartVerdict verdict = SimSmartVerdict::good) {
        SimAtaDiskDescription description;
        description.identity.serialTransport = true;
        description.identity.rotationRate = 1;
        description.smart.verdict = verdict;
        simAttachWearLog(description, log, machine, "ssd " + std::to_string(number));
        return diskOn(number, std::move(description), kWearSolidStateMedia);
    }
    unsigned logReads(unsigned number, uint8_t address) { return ataDisks[number]->logReads()[address]; }
    unsigned requests(DWORD code) {
        std::lock_guard<std::mutex> guard(machine.countsLock);
        return machine.requests[code];
    }

    DataSet dataSet{};
    ControllerRecord* controller = nullptr;
    std::shared_ptr<SimAtaDisk> ataDisks[4];
    std::shared_ptr<SimPhysicalDrive> drives[4];
};

SimWearLog wornOutLog() {
    SimWearLog log;
    log.page.powerOnHours = 20000;
    log.page.enduranceUsed = 10000;
    log.page.wornOut = true;
    return log;
}

SimWearLog logWithFault(uint8_t address, SimLogFault kind, SimWearLog log = wornOutLog()) {
    log.faults[address].kind = kind;
    return log;
}

TEST_F(DiskPollTest, StatusAndConditionFollowTheVerdictAndTheWearGauge) {
    struct Case {
        const char* name;
        std::optional<SimWearLog> wearLog;  // none: a rotating serial disk
        SimSmartVerdict verdict;
        BYTE statusBefore;
        BYTE status;
        BYTE condition;
        DWORD result;
    };
    const Case cases[] = {
        {"healthy", std::nullopt, SimSmartVerdict::good, 1, 2, 2, 0},
        {"threshold exceeded", std::nullopt, SimSmartVerdict::exceeded, 1, 3, 3, 0},
        {"status request fails", std::nullopt, SimSmartVerdict::failing, 1, 4, 4, 31},
        {"an earlier failure clears", std::nullopt, SimSmartVerdict::good, 4, 2, 2, 0},
        {"worn out, verdict good", wornOutLog(), SimSmartVerdict::good, 1, 5, 3, 0},
        {"worn out, threshold exceeded", wornOutLog(), SimSmartVerdict::exceeded, 1, 3, 3, 0},
        {"worn out, status request fails", wornOutLog(), SimSmartVerdict::failing, 1, 4, 4, 31},
        {"worn out earlier, page read fails now", logWithFault(0xB6, SimLogFault::requestFails), SimSmartVerdict::good,
         5, 5, 3, 0},
        {"worn out earlier, log directory lost", logWithFault(0x00, SimLogFault::emptyTransfer), SimSmartVerdict::good,
         5, 5, 3, 0},
        {"worn out earlier, threshold exceeded now", logWithFault(0xB6, SimLogFault::aborted),
         SimSmartVerdict::exceeded, 5, 3, 3, 0},
        {"half worn",
         [] {
             SimWearLog l;
             l.page.powerOnHours = 3600;
             l.page.enduranceUsed = 5000;
             return l;
         }(),
         SimSmartVerdict::good, 1, 2, 2, 0},
    };
    unsigned number = 0;
    for (const Case& c : cases) {
        releaseControllers(dataSet.controllers);
        dataSet.controllers = nullptr;
        controller = addController(&dataSet, 0, kKindStandardIde);
        AtaDiskRecord* disk;
        if (c.wearLog) {
            disk = ssd(number % 4, *c.wearLog, c.verdict);
        } else {
            SimAtaDiskDescription description;
            description.identity.serialTransport = true;
            description.identity.rotationRate = 7200;
            description.smart.verdict = c.verdict;
            disk = diskOn(number % 4, description, 2);
        }
        ++number;
        disk->published.status = c.statusBefore;
        controller->pollIntervalSeconds = 0;  // the discovery poll: the page is read
        EXPECT_EQ(pollDisk(controller, disk), c.result) << c.name;
        EXPECT_EQ(disk->published.status, c.status) << c.name;
        EXPECT_EQ(disk->published.condition, c.condition) << c.name;
    }
}

// The poll's own buffer not allocated: the disk was not asked, so what was published of it stands, whatever it
// was; a failure of the sub-service's memory is not the disk's failure. The next poll asks as usual.
TEST_F(DiskPollTest, PollWhoseBufferIsNotAllocatedLeavesTheDiskAsPublished) {
    SimAtaDiskDescription description;
    description.identity.serialTransport = true;
    description.identity.rotationRate = 7200;
    AtaDiskRecord* disk = diskOn(0, description, 2);
    for (BYTE before : {BYTE(kDiskStatusOk), BYTE(kDiskStatusThresholdOrDegraded), BYTE(kDiskStatusWornOut)}) {
        disk->published.status = before;
        disk->published.condition = diskConditionFromStatus(before);
        const unsigned sent = requests(kIoctlSmartSendDriveCommand);
        vlw32FailAllocation(1);
        EXPECT_EQ(pollDisk(controller, disk), kRequestNotSent);
        vlw32FailAllocation(0);
        EXPECT_EQ(requests(kIoctlSmartSendDriveCommand), sent) << "nothing sent";
        EXPECT_EQ(disk->published.status, before);
        EXPECT_EQ(disk->published.condition, diskConditionFromStatus(before));
    }
    disk->published.status = kDiskStatusThresholdOrDegraded;
    EXPECT_EQ(pollDisk(controller, disk), 0u);
    EXPECT_EQ(disk->published.status, kDiskStatusOk) << "asked again: the verdict is good";
    EXPECT_TRUE(takeEvents().empty()) << "no report";
}

TEST_F(DiskPollTest, DirectoryDecidesWhetherTheLogIsThere) {
    struct Case {
        const char* name;
        SimWearLog log;
        BYTE mediaType;
        DWORD result;
        BYTE supported;
    };
    SimWearLog good;
    good.page.powerOnHours = 3600;
    good.page.enduranceUsed = 5000;
    SimWearLog noVersion = good, noPages = good, rawOnlyOther = good;
    noVersion.directory.loggingVersion = 0;
    noPages.directory.wearPages = 0;
    std::vector<uint8_t> otherLogsOnly(512, 0);
    otherLogsOnly[0] = 1;
    otherLogsOnly[2 * 0xB7] = 1;
    rawOnlyOther.rawDirectory = otherLogsOnly;
    const Case cases[] = {
        {"listed", good, kWearSolidStateMedia, 0, kMarkYes},
        {"logging version 0", noVersion, kWearSolidStateMedia, 1, kMarkNo},
        {"no pages of 0xB6", noPages, kWearSolidStateMedia, 1, kMarkNo},
        {"only a neighbouring log", rawOnlyOther, kWearSolidStateMedia, 1, kMarkNo},
        {"request fails", logWithFault(0x00, SimLogFault::requestFails, good), kWearSolidStateMedia, 1117, kMarkNo},
        {"empty transfer", logWithFault(0x00, SimLogFault::emptyTransfer, good), kWearSolidStateMedia, 1, kMarkNo},
        {"aborted", logWithFault(0x00, SimLogFault::aborted, good), kWearSolidStateMedia, 1, kMarkNo},
        {"rotating disk", good, 2, 1, kMarkNo},
        {"parallel disk", good, 0, 1, kMarkNo},
    };
    unsigned number = 0;
    for (const Case& c : cases) {
        AtaDiskRecord* disk = ssd(number % 4, c.log);
        disk->published.mediaType = c.mediaType;
        disk->published.wearStatusCopy = 4;  // from an earlier classification
        unsigned directoryReads = logReads(number % 4, 0);
        ++number;
        EXPECT_EQ(checkWearLogDirectory(disk), c.result) << c.name;
        const AtaDiskPublished& p = disk->published;
        EXPECT_EQ(p.wearLogSupported, c.supported) << c.name;
        // Only a solid-state disk is asked.
        EXPECT_EQ(logReads((number - 1) % 4, 0) - directoryReads, c.mediaType == kWearSolidStateMedia ? 1u : 0u)
            << c.name;
        if (c.supported == kMarkNo) {
            EXPECT_EQ(p.wearStatus, kWearStatusOther) << c.name;
            EXPECT_EQ(DWORD(p.powerOnHours), kUnknown32) << c.name;
            EXPECT_EQ(DWORD(p.wearUsed), kUnknown32) << c.name;
            EXPECT_EQ(DWORD(p.remainingHours), kUnknown32) << c.name;
            // A disk that cannot have the log shows "ok" in the copy; a lost log keeps the last classification.
            EXPECT_EQ(p.wearStatusCopy, c.mediaType == kWearSolidStateMedia ? 4 : 2) << c.name;
        }
    }
}

TEST_F(DiskPollTest, AFailedPageReadChangesNothing) {
    struct Case {
        const char* name;
        SimWearLog log;
        DWORD result;
    };
    SimWearLog fresh;
    fresh.page.powerOnHours = 1000;
    fresh.page.enduranceUsed = 9900;
    fresh.page.wornOut = true;
    SimWearLog older = fresh, newer = fresh;
    older.page.signature = {'Q', 'X', '0', '2'};
    newer.page.signature = {'Q', 'X', '0', '4'};
    const Case cases[] = {
        {"signature one lower", older, 1},
        {"request fails", logWithFault(0xB6, SimLogFault::requestFails, fresh), 1117},
        {"empty transfer", logWithFault(0xB6, SimLogFault::emptyTransfer, fresh), 1},
        {"aborted", logWithFault(0xB6, SimLogFault::aborted, fresh), 1},
        {"signature one higher", newer, 0},
    };
    unsigned number = 0;
    for (const Case& c : cases) {
        AtaDiskRecord* disk = ssd(number++ % 4, c.log);
        AtaDiskPublished& p = disk->published;
        p.powerOnHours = 3600;
        p.wearUsed = 5000;
        EXPECT_EQ(readWearLog(disk), c.result) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(DWORD(p.powerOnHours), 3600u) << c.name;
            EXPECT_EQ(DWORD(p.wearUsed), 5000u) << c.name;
            EXPECT_EQ(p.wearOutFlag, 0) << c.name;
        } else {
            EXPECT_EQ(DWORD(p.powerOnHours), 1000u) << c.name;
            EXPECT_EQ(DWORD(p.wearUsed), 9900u) << c.name;
            EXPECT_EQ(p.wearOutFlag, 1) << c.name;
        }
    }
}

// The transferred length bounds what is read of the directory: the driver's reply below carries the wear log's
// page count just past the length it claims, then the same bytes with the length covering them, then lengths and
// offsets that would reach past the request.
TEST_F(DiskPollTest, DirectoryIsReadOnlyAsFarAsTheDeviceTransferred) {
    struct Case {
        DWORD transferred;
        unsigned long long offset;
        BYTE supported;
    };
    const Case cases[] = {
        {366, 48, kMarkYes},
        {364, 48, kMarkNo},
        {512, 48, kMarkYes},
        {513, 48, kMarkNo},
        {0xFFFFFFFF, 48, kMarkNo},
        {512, 0, kMarkNo},
        {512, 0x100000030ull, kMarkNo},
    };
    SimWearLog log;
    AtaDiskRecord* disk = ssd(0, log);
    for (const Case& c : cases) {
        std::vector<uint8_t> reply(kReadLogExtRequestSize, 0);
        buildReadLogExt(reply.data(), 0);
        writeLe32(reply.data(), kAtaPtDataTransferLength, c.transferred);
        writeLe64(reply.data(), kAtaPtDataBufferOffset, c.offset);
        reply[kAtaPtSize + 0] = 1;
        reply[kAtaPtSize + 364] = 1;
        drives[0]->change([&](SimPhysicalDriveDescription& d) { d.faults[kIoctlAtaPassThrough].reply = reply; });
        checkWearLogDirectory(disk);
        EXPECT_EQ(disk->published.wearLogSupported, c.supported) << c.transferred << " at " << c.offset;
    }
}

TEST_F(DiskPollTest, EveryLogReadReleasesItsBuffersAndAllocationFailuresCountAsNoLog) {
    SimWearLog log;
    log.page.powerOnHours = 3600;
    log.page.enduranceUsed = 5000;
    AtaDiskRecord* disk = ssd(0, log);
    long live = vlw32LiveBlocks();
    EXPECT_EQ(evaluateWear(disk), 0u);
    EXPECT_EQ(vlw32LiveBlocks(), live);
    EXPECT_EQ(disk->published.wearStatus, kWearStatusOk);

    for (unsigned nth = 1; nth <= 2; ++nth) {
        vlw32FailAllocation(nth);
        EXPECT_EQ(checkWearLogDirectory(disk), 8u) << nth;
        vlw32FailAllocation(0);
        EXPECT_EQ(vlw32LiveBlocks(), live) << nth;
        EXPECT_EQ(disk->published.wearLogSupported, kMarkNo) << nth;
        EXPECT_EQ(DWORD(disk->published.powerOnHours), kUnknown32) << nth;
    }
    for (unsigned nth = 1; nth <= 2; ++nth) {
        disk->published.powerOnHours = 100;
        disk->published.wearUsed = 200;
        vlw32FailAllocation(nth);
        EXPECT_EQ(readWearLog(disk), 8u) << nth;
        vlw32FailAllocation(0);
        EXPECT_EQ(vlw32LiveBlocks(), live) << nth;
        EXPECT_EQ(DWORD(disk->published.powerOnHours), 100u) << nth;
        EXPECT_EQ(DWORD(disk->published.wearUsed), 200u) << nth;
    }
}

TEST_F(DiskPollTest, AFirstPageReadThatFailsInvalidatesTheDataAtTheNextPoll) {
    AtaDiskRecord* disk = ssd(0, logWithFault(0xB6, SimLogFault::requestFails));
    controller->pollIntervalSeconds = 0;
    pollDisk(controller, disk);
    EXPECT_EQ(disk->published.wearDataInvalid, 0);
    EXPECT_EQ(disk->published.wearStatus, kWearStatusOther);
    // The log works again, but the refresh polls at a minute and the page is not due.
    simChangeWearLog(*ataDisks[0], [](SimWearLog& l) { l.faults.clear(); });
    controller->pollIntervalSeconds = 60;
    pollDisk(controller, disk);
    EXPECT_EQ(logReads(0, 0xB6), 1u);
    EXPECT_EQ(disk->published.wearDataInvalid, 1);
    EXPECT_EQ(disk->published.wearStatus, kWearStatusOther);
    EXPECT_EQ(disk->published.status, kDiskStatusOk);
}

// A disk under monitoring, polled by the refresh at an interval above half an hour, so that every poll reads the
// page; the drive's endurance grows by one percent a read, its hours by ten.
TEST_F(DiskPollTest, RefreshPollsMonitoredDisksAsTheirWearCrossesTheThresholds) {
    SimWearLog log;
    log.page.powerOnHours = 1000;
    log.page.enduranceUsed = 9300;
    log.hoursPerRead = 10;
    log.endurancePerRead = 100;
    AtaDiskRecord* monitored = ssd(0, log);
    monitored->pollStatus = 1;
    SimAtaDiskDescription other;
    AtaDiskRecord* unmonitored = diskOn(1, other, 0);
    unmonitored->published.condition = 2;
    ASSERT_EQ(resetKeyTree(), 0u);
    dataSet.header.headerRevision = kHeaderRevision;
    dataSet.header.pollIntervalSeconds = 7200;

    struct Step {
        DWORD wearUsed;
        BYTE wearStatus;
        BYTE status;
        BYTE condition;
    };
    const Step steps[] = {
        {9300, 3, 2, 2},  // 1000 h / 0.93 - 1000 h = 75 h: three days left
        {9400, 3, 2, 2},  {9500, 4, 2, 2}, {9600, 4, 2, 2},  {9700, 4, 2, 2},
        {9800, 5, 2, 2},  {9900, 5, 2, 2}, {10000, 5, 2, 2},  // all used, but the drive has not flagged itself
        {10100, 5, 2, 2},
    };
    unsigned statusRequests = requests(kIoctlSmartSendDriveCommand);
    unsigned poll = 0;
    for (const Step& s : steps) {
        EXPECT_EQ(refresh(&dataSet, false), 0u);
        ++poll;
        const AtaDiskPublished& p = monitored->published;
        EXPECT_EQ(DWORD(p.wearUsed), DWORD(s.wearUsed)) << poll;
        EXPECT_EQ(DWORD(p.powerOnHours), 1000u + 10 * (poll - 1)) << poll;
        EXPECT_EQ(p.wearStatus, s.wearStatus) << poll;
        EXPECT_EQ(p.status, s.status) << poll;
        EXPECT_EQ(p.condition, s.condition) << poll;
        EXPECT_EQ(controller->published.condition, s.condition) << poll;
        // The clamp of the two-hour interval lasts until the next refresh restores it.
        EXPECT_EQ(controller->pollIntervalSeconds, 3600u) << poll;
        EXPECT_EQ(requests(kIoctlSmartSendDriveCommand) - statusRequests, poll) << "one status request a refresh";
        EXPECT_EQ(logReads(0, 0xB6), poll);
        EXPECT_EQ(logReads(1, 0), 0u);
    }
    // The drive flags itself worn out: status 5, the controller degraded.
    simChangeWearLog(*ataDisks[0], [](SimWearLog& l) { l.page.wornOut = true; });
    EXPECT_EQ(refresh(&dataSet, false), 0u);
    EXPECT_EQ(monitored->published.wearStatus, kWearStatusWornOut);
    EXPECT_EQ(monitored->published.status, kDiskStatusWornOut);
    EXPECT_EQ(monitored->published.condition, kConditionDegraded);
    EXPECT_EQ(dataSet.header.overallCondition, kConditionDegraded);
    // Then its verdict fails: failed, and so is the controller.
    ataDisks[0]->change([](SimAtaDiskDescription& d) { d.smart.verdict = SimSmartVerdict::failing; });
    EXPECT_EQ(refresh(&dataSet, false), 0u);
    EXPECT_EQ(monitored->published.status, kDiskStatusCommandFailedOrFailed);
    EXPECT_EQ(dataSet.header.overallCondition, kConditionFailed);
    // The unmonitored disk was never asked anything.
    EXPECT_EQ(ataDisks[1]->commandCounts().size(), 0u);
    EXPECT_EQ(unmonitored->published.condition, 2);
}

}  // namespace
