// The simulated wear log: the bytes of its pages, growth from read to read, faults by log, and its machine-file
// section with the mistakes it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ata/ata_disk_model.h"
#include "ata/wear_log_pages.h"
#include "machine/fault_record.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"

namespace {

constexpr uint8_t kReadLogExt = 0x2F;

struct Read {
    SimAtaOutcome outcome;
    std::vector<uint8_t> page;
};

Read readLog(SimAtaDisk& disk, uint8_t address) {
    SimAtaRegisters in;
    in.command = kReadLogExt;
    in.sectorCount = 1;
    in.lbaLow = address;
    Read r;
    r.page.assign(512, 0xEE);
    r.outcome = disk.execute(in, r.page.data(), 512);
    return r;
}

TEST(WearLogModel, PagesCarryTheFieldsWhereTheDriveReportsThem) {
    SimWearPageFields fields;
    fields.wornOut = true;
    fields.powerOnHours = 0x1234;
    fields.enduranceUsed = 0x2710;
    fields.signature = {'Q', 'X', '0', '4'};
    std::vector<uint8_t> page = simBuildWearPage(fields);
    ASSERT_EQ(page.size(), 512u);
    std::vector<uint8_t> expected(512, 0);
    expected[14] = 0x08;
    expected[18] = 0x12;
    expected[19] = 0x34;
    expected[26] = 0x27;
    expected[27] = 0x10;
    expected[64] = 'Q';
    expected[65] = 'X';
    expected[66] = '0';
    expected[67] = '4';
    EXPECT_EQ(page, expected);

    std::vector<uint8_t> directory = simBuildWearLogDirectory({0x0102, 0x0304});
    std::vector<uint8_t> expectedDirectory(512, 0);
    expectedDirectory[0] = 0x02;
    expectedDirectory[1] = 0x01;
    expectedDirectory[364] = 0x04;
    expectedDirectory[365] = 0x03;
    EXPECT_EQ(directory, expectedDirectory);
}

TEST(WearLogModel, WearGrowsFromReadToReadAndStopsAtTheCounterWidth) {
    SimAtaDiskDescription description;
    SimWearLog log;
    log.page.powerOnHours = 0xFFF0;
    log.page.enduranceUsed = 100;
    log.hoursPerRead = 10;
    log.endurancePerRead = 50;
    SimMachine machine;
    // The disk's faults are those of the machine its requests come through.
    SimAnsweringMachine answering(&machine);
    simAttachWearLog(description, log, machine, "d");
    SimAtaDisk disk(description);
    const uint16_t hours[] = {0xFFF0, 0xFFFA, 0xFFFF, 0xFFFF};
    const uint16_t used[] = {100, 150, 200, 250};
    for (unsigned i = 0; i < 4; ++i) {
        // A directory read between page reads does not count as one.
        EXPECT_EQ(readLog(disk, 0).outcome.dataBytes, 512u);
        Read r = readLog(disk, 0xB6);
        EXPECT_EQ(r.outcome.dataBytes, 512u);
        EXPECT_EQ(r.page[18] << 8 | r.page[19], hours[i]) << i;
        EXPECT_EQ(r.page[26] << 8 | r.page[27], used[i]) << i;
    }
    EXPECT_EQ(simWearLogOf(disk)->pageReads, 4u);
}

TEST(WearLogModel, FaultsHitOneLogAndCanStartWhileTheMachineRuns) {
    SimAtaDiskDescription description;
    SimMachine machine;
    // The disk's faults are those of the machine its requests come through.
    SimAnsweringMachine answering(&machine);
    simAttachWearLog(description, SimWearLog{}, machine, "d");
    SimAtaDisk disk(description);
    EXPECT_EQ(readLog(disk, 0xB6).outcome.dataBytes, 512u);
    // Another disk's fault of the same log is not this disk's.
    SimFault other;
    other.disk = "e";
    other.windowsError = 5;
    simArmFault(machine, other);

    struct Case {
        SimLogFault kind;
        bool requestFailed;
        uint8_t status;
        uint8_t error;
    };
    const Case cases[] = {
        {SimLogFault::requestFails, true, 0x50, 0},
        {SimLogFault::emptyTransfer, false, 0x50, 0},
        {SimLogFault::aborted, false, 0x51, 0x04},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(simChangeWearLog(disk, [&](SimWearLog& l) {
            l.faults[0xB6].kind = c.kind;
            l.faults[0xB6].windowsError = 23;
        }));
        Read r = readLog(disk, 0xB6);
        EXPECT_EQ(r.outcome.requestFailed, c.requestFailed);
        if (c.requestFailed) {
            EXPECT_EQ(r.outcome.windowsError, 23u);
        }
        EXPECT_EQ(r.outcome.status, c.status);
        EXPECT_EQ(r.outcome.error, c.error);
        EXPECT_EQ(r.outcome.dataBytes, 0u);
        EXPECT_EQ(r.page, std::vector<uint8_t>(512, 0xEE));
        EXPECT_EQ(readLog(disk, 0).outcome.dataBytes, 512u) << "the directory still answers";
        // The fault is the machine record's, counted there; a change of kind arms it afresh.
        EXPECT_EQ(simFaultFired(machine, "wearLog d log 182"), 1u);
    }
    EXPECT_EQ(simFaultsFired(machine), 1u);
    ASSERT_TRUE(simChangeWearLog(disk, [](SimWearLog& l) { l.faults.clear(); }));
    EXPECT_EQ(readLog(disk, 0xB6).outcome.dataBytes, 512u);
    EXPECT_EQ(simFaultsFired(machine), 0u) << "clearing the log's faults ends them in the record";
    SimAtaDisk plain{SimAtaDiskDescription{}};
    EXPECT_FALSE(simChangeWearLog(plain, [](SimWearLog&) {}));
    EXPECT_EQ(simWearLogOf(plain), nullptr);
}

TEST(WearLogModel, MachineFileGivesNamedDisksTheirWearLog) {
    std::string error;
    auto machine = simLoadMachineText(R"({
        "ataDisks": {"ssd": {"transport": "serial", "rotationRate": "ssd"}},
        "wearLogs": {"ssd": {
            "directory": {"loggingVersion": 2, "wearPages": 3},
            "page": {"wornOut": true, "powerOnHours": 4660, "enduranceUsed": 9800, "signature": "QX05"},
            "growth": {"hoursPerRead": 1, "endurancePerRead": 2},
            "faults": [{"log": 1, "fault": "requestFails", "error": 21}]}}})",
                                      "", error);
    ASSERT_NE(machine, nullptr) << error;
    SimAnsweringMachine answering(machine.get());
    SimAtaDisk& disk = *machine->ataDisks.at("ssd");
    Read directory = readLog(disk, 0);
    EXPECT_EQ(directory.page[0], 2);
    EXPECT_EQ(directory.page[364], 3);
    Read page = readLog(disk, 0xB6);
    EXPECT_EQ(page.page, simBuildWearPage({true, 4660, 9800, {'Q', 'X', '0', '5'}}));
    EXPECT_EQ(readLog(disk, 0xB6).page[27], uint8_t(9802 & 0xFF));
    EXPECT_EQ(readLog(disk, 1).outcome.windowsError, 21u);
    EXPECT_EQ(simFaultFired(*machine, "wearLog ssd log 1"), 1u);

    std::string raw(1024, '0');
    raw.replace(0, 4, "0100");
    auto rawMachine = simLoadMachineText(
        R"({"ataDisks": {"d": {}}, "wearLogs": {"d": {"page": {"hex": ")" + raw + R"("}}}})", "", error);
    ASSERT_NE(rawMachine, nullptr) << error;
    EXPECT_EQ(readLog(*rawMachine->ataDisks.at("d"), 0xB6).page[0], 0x01);
}

TEST(WearLogModel, MachineFileMistakesAreRefusedWithTheirPlace) {
    struct Case {
        const char* wearLog;
        const char* error;
    };
    const Case cases[] = {
        {R"({"pages": {}})", "wearLogs.d.pages: unknown field"},
        {R"({"page": {"powerOnHours": 65536}})", "wearLogs.d.page.powerOnHours: expected a number from 0 to 65535"},
        {R"({"page": {"signature": "QX3"}})", "wearLogs.d.page.signature: expected 4 characters"},
        {R"({"page": {"hex": "00", "wornOut": true}})", "wearLogs.d.page: either \"hex\" or the fields, not both"},
        {R"({"page": {"hex": "0000"}})", "wearLogs.d.page.hex: a log page is 512 bytes, not 2"},
        {R"({"directory": {"wearPages": -1}})", "wearLogs.d.directory.wearPages: expected a number from 0 to 65535"},
        {R"({"faults": [{"log": 182, "fault": "slow"}]})",
         "wearLogs.d.faults[0].fault: expected \"requestFails\", \"emptyTransfer\" or \"aborted\""},
        {R"({"faults": [{"log": 182, "fault": "aborted", "error": 5}]})",
         "wearLogs.d.faults[0].error: only a failing request has an error"},
        {R"({"faults": [{"log": 182, "fault": "requestFails", "error": 0}]})",
         "wearLogs.d.faults[0].error: a failing request needs an error other than 0"},
        {R"({"faults": [{"log": 182, "fault": "aborted"}, {"log": 182, "fault": "emptyTransfer"}]})",
         "wearLogs.d.faults[1].log: a second fault for this log"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto machine = simLoadMachineText(
            std::string(R"({"ataDisks": {"d": {}}, "wearLogs": {"d": )") + c.wearLog + "}}", "", error);
        EXPECT_EQ(machine, nullptr) << c.wearLog;
        EXPECT_EQ(error, c.error) << c.wearLog;
    }
    std::string error;
    EXPECT_EQ(simLoadMachineText(R"({"wearLogs": {"nobody": {}}})", "", error), nullptr);
    EXPECT_EQ(error, "wearLogs.nobody: no disk \"nobody\" in ataDisks");
}

}  // namespace

namespace {

TEST(DiskChanges, ScriptsTurnVerdictsAndWearLogs) {
    std::string error;
    auto machine = simLoadMachineText(R"({"ataDisks": {"ssd": {}, "hdd": {}},
                                          "wearLogs": {"ssd": {"page": {"powerOnHours": 10, "enduranceUsed": 20},
                                                               "growth": {"endurancePerRead": 1}}}})",
                                      "", error);
    ASSERT_NE(machine, nullptr) << error;
    const SimMachineChange* verdict = simFindMachineChange("smartVerdict");
    const SimMachineChange* wear = simFindMachineChange("wearLog");
    ASSERT_NE(verdict, nullptr);
    ASSERT_NE(wear, nullptr);

    struct Refused {
        const SimMachineChange* change;
        const char* arguments;
        const char* error;
    };
    const Refused refused[] = {
        {verdict, R"({"disk": "nobody", "verdict": "failing"})", "script[1].disk: no disk \"nobody\" in ataDisks"},
        {verdict, R"({"disk": "hdd", "verdict": "bad"})", "script[1].verdict: expected one of good, exceeded, failing"},
        {verdict, R"({"disk": "hdd", "verdict": "good", "error": 5})",
         "script[1].error: an error is given only with the verdict \"failing\""},
        {wear, R"({"disk": "hdd", "clearFaults": true})", "script[1].disk: the disk has no wear log in wearLogs"},
        {wear, R"({"disk": "ssd"})", "script[1]: changes nothing"},
        {wear, R"({"disk": "ssd", "faults": [{"log": 182, "fault": "late"}]})",
         "script[1].faults[0].fault: expected \"requestFails\", \"emptyTransfer\" or \"aborted\""},
    };
    for (const Refused& r : refused) {
        std::string message;
        EXPECT_FALSE(r.change->check(nlohmann::json::parse(r.arguments), *machine, "script[1]", message))
            << r.arguments;
        EXPECT_EQ(message, r.error);
    }

    SimAnsweringMachine answering(machine.get());
    SimAtaDisk& hdd = *machine->ataDisks.at("hdd");
    SimAtaDisk& ssd = *machine->ataDisks.at("ssd");
    auto status = [&] {
        SimAtaRegisters in;
        in.command = 0xB0;
        in.features = 0xDA;
        in.lbaMid = 0x4F;
        in.lbaHigh = 0xC2;
        return hdd.execute(in, nullptr, 0);
    };
    auto apply = [&](const SimMachineChange* change, const char* arguments) {
        nlohmann::json args = nlohmann::json::parse(arguments);
        std::string message;
        EXPECT_TRUE(change->check(args, *machine, "script[0]", message)) << message;
        EXPECT_TRUE(change->apply(args, *machine, message)) << message;
    };
    apply(verdict, R"({"disk": "hdd", "verdict": "failing", "error": 1167})");
    EXPECT_EQ(hdd.description().smart.verdict, SimSmartVerdict::failing);
    EXPECT_EQ(hdd.description().smart.windowsError, 1167u);
    // A failing verdict acts as the disk's fault in the record: counted, and not ended by a heal while it holds.
    SimAtaOutcome failed = status();
    EXPECT_TRUE(failed.requestFailed);
    EXPECT_EQ(failed.windowsError, 1167u);
    EXPECT_EQ(simFaultFired(*machine, "smartVerdict hdd"), 1u);
    simHealFault(*machine, "");
    EXPECT_EQ(status().windowsError, 1167u);
    EXPECT_EQ(simFaultFired(*machine, "smartVerdict hdd"), 1u) << "armed again, its count starting afresh";
    apply(verdict, R"({"disk": "hdd", "verdict": "exceeded"})");
    EXPECT_EQ(hdd.description().smart.verdict, SimSmartVerdict::exceeded);
    SimAtaOutcome exceeded = status();
    EXPECT_FALSE(exceeded.requestFailed);
    EXPECT_EQ(exceeded.out.lbaMid, 0xF4);
    EXPECT_EQ(simFaultsFired(*machine), 0u) << "a verdict no longer failing ends its fault";

    EXPECT_EQ(readLog(ssd, 0xB6).page[27], 20);
    apply(wear, R"({"disk": "ssd", "faults": [{"log": 182, "fault": "emptyTransfer"}]})");
    EXPECT_EQ(readLog(ssd, 0xB6).outcome.dataBytes, 0u);
    apply(
        wear,
        R"({"disk": "ssd", "clearFaults": true, "page": {"wornOut": true, "powerOnHours": 5, "enduranceUsed": 10000}})");
    Read r = readLog(ssd, 0xB6);
    EXPECT_EQ(r.outcome.dataBytes, 512u);
    EXPECT_EQ(r.page, simBuildWearPage({true, 5, 10000}));
    EXPECT_EQ(readLog(ssd, 0xB6).page[27], uint8_t(10001 & 0xFF)) << "growth goes on from the new page";
}

}  // namespace
