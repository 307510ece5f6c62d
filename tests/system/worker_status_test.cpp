// The worker's status record beside the data set, on the example machine started through the exported entry
// point: what each command leaves in it, that every refresh writes it once, and that a failed write or a skipped
// refresh changes nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dataset/worker_status.h"
#include "entry/sub_service.h"
#include "host_config_fixture.h"
#include "machine/machine_file.h"
#include "mutex_holder.h"
#include "system_fixture.h"

namespace {

constexpr char kWorkerStatusTestKey[] = "SYSTEM\\VelmarStorage\\IdeStatus";
const char* const kStatusTestDataSetKeys[] = {"SYSTEM\\VelmarStorage\\Ide", "SYSTEM\\VelmarStorage\\Ide\\Device",
                                    "SYSTEM\\VelmarStorage\\Ide\\Controller", "SYSTEM\\VelmarStorage\\Ide\\AtaDisk",
                                    "SYSTEM\\VelmarStorage\\Ide\\AtapiDevice",
                                    "SYSTEM\\VelmarStorage\\Ide\\LogicalDrive"};

uint64_t statusTestNow() {
    FILETIME t{};
    GetSystemTimeAsFileTime(&t);
    return uint64_t(t.dwHighDateTime) << 32 | t.dwLowDateTime;
}

WorkerStatusPublished readWorkerStatusValue(LONG* result = nullptr) {
    LONG r = 0;
    std::vector<BYTE> bytes = readValue(kWorkerStatusTestKey, kWorkerStatusValue, &r);
    if (result != nullptr) *result = r;
    WorkerStatusPublished s{};
    EXPECT_EQ(bytes.size(), sizeof s);
    std::memcpy(&s, bytes.data(), std::min(bytes.size(), sizeof s));
    return s;
}

// Every value of the data set's keys, name and bytes, in name order.
std::vector<std::pair<std::string, std::vector<BYTE>>> dataSetValueBytes() {
    std::vector<std::pair<std::string, std::vector<BYTE>>> all;
    for (const char* key : kStatusTestDataSetKeys)
        for (const std::string& name : valueNames(key)) all.push_back({std::string(key) + "\\" + name, readValue(key, name.c_str())});
    return all;
}

unsigned tracedLines(const std::string& trace, const std::string& line) {
    unsigned n = 0;
    for (size_t at = trace.find(line + "\n"); at != std::string::npos; at = trace.find(line + "\n", at + 1))
        if (at == 0 || trace[at - 1] == '\n') ++n;
    return n;
}

std::string takeStatusTrace() {
    std::string text(vlw32FaultPointTrace(nullptr, 0) + 1, '\0');
    vlw32FaultPointTrace(text.data(), text.size());
    text.resize(std::strlen(text.c_str()));
    vlw32TraceFaultPoints(0);
    return text;
}

std::string statusTestMachinePath() {
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/tests/system/")) + "/examples/example-machine.json";
}

class WorkerStatusTest : public HostConfigTest {
protected:
    void SetUp() override {
        HostConfigTest::SetUp();
        std::string error;
        example = simLoadMachineFile(statusTestMachinePath(), error);
        ASSERT_NE(example, nullptr) << error;
        ASSERT_EQ(simInstallMachine(example.get()), 0u);
    }
    std::unique_ptr<SimMachine> example;
};

TEST_F(WorkerStatusTest, EachCommandLeavesItsStateAndEachRefreshItsCount) {
    uint64_t before = statusTestNow();
    ASSERT_EQ(SubServiceControl(kControlStart, &hostKey), 0u);
    uint64_t started = statusTestNow();
    WorkerStatusPublished s = readWorkerStatusValue();
    EXPECT_EQ(s.revision, kWorkerStatusRevision);
    EXPECT_EQ(s.workerState, kWorkerNotPolling);
    EXPECT_EQ(s.pollIntervalMs, 60000u);
    EXPECT_EQ(s.refreshCount, 1u) << "the start-up's refresh";
    EXPECT_EQ(s.lastRefreshResult, 0u);
    EXPECT_GE(s.lastRefreshTime, before);
    EXPECT_LE(s.lastRefreshTime, started);
    EXPECT_GE(s.writtenAt, s.lastRefreshTime);
    EXPECT_EQ(s.reserved2[0] | s.reserved2[1], 0);

    Sleep(20);
    uint64_t polled = statusTestNow();
    ASSERT_EQ(SubServiceControl(kControlStartPolling, nullptr), 0u);
    WorkerStatusPublished p = readWorkerStatusValue();
    EXPECT_EQ(p.workerState, kWorkerPolling);
    EXPECT_EQ(p.refreshCount, 2u);
    EXPECT_GE(p.lastRefreshTime, polled);
    EXPECT_GE(p.stateSince, polled);

    ASSERT_EQ(SubServiceControl(kControlPollNow, nullptr), 0u);
    WorkerStatusPublished n = readWorkerStatusValue();
    EXPECT_EQ(n.workerState, kWorkerPolling);
    EXPECT_EQ(n.refreshCount, 3u);
    EXPECT_GT(n.lastRefreshTime, p.lastRefreshTime);
    EXPECT_EQ(n.stateSince, p.stateSince) << "a poll is no change of state";

    Sleep(20);
    ASSERT_EQ(SubServiceControl(kControlStopPolling, nullptr), 0u);
    WorkerStatusPublished i = readWorkerStatusValue();
    EXPECT_EQ(i.workerState, kWorkerNotPolling);
    EXPECT_EQ(i.refreshCount, 3u);
    EXPECT_EQ(i.lastRefreshTime, n.lastRefreshTime);
    EXPECT_GT(i.stateSince, n.lastRefreshTime);

    ASSERT_EQ(SubServiceControl(kControlPollNow, nullptr), 0u);
    EXPECT_EQ(readWorkerStatusValue().refreshCount, 3u) << "no refresh while not polling";

    ASSERT_EQ(SubServiceControl(kControlStop, nullptr), 0u);
    WorkerStatusPublished e = readWorkerStatusValue();
    EXPECT_EQ(e.workerState, kWorkerStopped);
    EXPECT_EQ(e.refreshCount, 3u);
    EXPECT_GE(e.stateSince, i.stateSince);
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(WorkerStatusTest, LivesOutsideTheDataSetAndIsWrittenOncePerRefresh) {
    ASSERT_EQ(SubServiceControl(kControlStart, &hostKey), 0u);
    ASSERT_EQ(SubServiceControl(kControlStartPolling, nullptr), 0u);
    auto values = dataSetValueBytes();
    for (const auto& [name, bytes] : values) EXPECT_EQ(name.find("Status"), std::string::npos) << name;
    EXPECT_FALSE(keyExists("SYSTEM\\VelmarStorage\\Ide\\IdeStatus"));
    EXPECT_EQ(valueNames(kWorkerStatusTestKey), (std::vector<std::string>{kWorkerStatusValue}));

    vlw32TraceFaultPoints(1);
    ASSERT_EQ(SubServiceControl(kControlPollNow, nullptr), 0u);
    std::string trace = takeStatusTrace();
    EXPECT_EQ(tracedLines(trace, "registry RegSetValueExA WorkerStatus"), 1u) << trace;
    EXPECT_EQ(tracedLines(trace, "registry RegCreateKeyExA VelmarStorage\\IdeStatus"), 1u) << trace;
    // The data set's keys hold the same values as before: the record added none to them.
    std::vector<std::string> after, names;
    for (const auto& [name, bytes] : dataSetValueBytes()) after.push_back(name);
    for (const auto& [name, bytes] : values) names.push_back(name);
    EXPECT_EQ(after, names);
}

TEST_F(WorkerStatusTest, AFailedWriteIsReportedAndChangesNothingElse) {
    ASSERT_EQ(SubServiceControl(kControlStart, &hostKey), 0u);
    ASSERT_EQ(SubServiceControl(kControlStartPolling, nullptr), 0u);
    WorkerStatusPublished before = readWorkerStatusValue();
    takeEvents();
    for (const char* function : {"RegSetValueExA", "RegCreateKeyExA"}) {
        SCOPED_TRACE(function);
        bool value = std::string(function) == "RegSetValueExA";
        vlw32FailRegistryCallNamed(function, value ? kWorkerStatusValue : kWorkerStatusKeyPath, ERROR_ACCESS_DENIED);
        EXPECT_EQ(SubServiceControl(kControlPollNow, nullptr), 0u);
        EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(value ? 0x84350E03 : 0x84350E02,
                                                                    kWorkerStatusKeyPath, ERROR_ACCESS_DENIED)}));
        EXPECT_EQ(readWorkerStatusValue().refreshCount, before.refreshCount) << "the record kept its last write";
    }
    ASSERT_EQ(SubServiceControl(kControlPollNow, nullptr), 0u);
    EXPECT_EQ(readWorkerStatusValue().refreshCount, before.refreshCount + 3) << "the refreshes were counted all the same";
    EXPECT_TRUE(takeEvents().empty());
}

TEST_F(WorkerStatusTest, ARefreshSkippedForTheMutexLeavesTheRecordToAge) {
    ASSERT_EQ(SubServiceControl(kControlStart, &hostKey), 0u);
    ASSERT_EQ(SubServiceControl(kControlStartPolling, nullptr), 0u);
    WorkerStatusPublished before = readWorkerStatusValue();
    {
        MutexHolder holder;
        holder.start();
        EXPECT_EQ(SubServiceControl(kControlPollNow, nullptr), 0u);
        WorkerStatusPublished during = readWorkerStatusValue();
        EXPECT_EQ(std::memcmp(&before, &during, sizeof before), 0);
        // Told to stop polling while another process holds the mutex: no report beyond the refreshes', and the
        // record keeps saying polling with its old refresh time, which ages into staleness.
        EXPECT_EQ(SubServiceControl(kControlStopPolling, nullptr), 0u);
        EXPECT_EQ(readWorkerStatusValue().workerState, kWorkerPolling);
    }
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{eventLine(0x84350E0D, kDataSetMutexName, WAIT_TIMEOUT)}));
}

}  // namespace
