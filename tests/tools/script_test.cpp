// Scripts as a machine file or the command line gives them: every mistake refused with its place before anything
// runs, change steps dispatched to the change a model registered, and which scripts depend on time.
#include <gtest/gtest.h>

#include "machine/machine_change.h"
#include "machine/machine_file.h"
#include "machine/machine_script.h"

namespace {

using nlohmann::json;

// A change of this test's own: it checks that "level" is given, and applies by counting.
int gApplied = 0;
bool checkLevel(const json& args, SimMachine&, const std::string& place, std::string& error) {
    uint64_t level = 0;
    return simJsonCheckObject(args, place, {"level"}, error) &&
           simJsonUnsigned(args, place, "level", 9, true, &level, error);
}
bool applyLevel(const json& args, SimMachine&, std::string&) {
    gApplied += args["level"].get<int>();
    return true;
}
const bool kRegistered = (simRegisterMachineChange("testLevel", {checkLevel, applyLevel, "a test's change"}), true);

TEST(Script, StepsAreReadWithTheirCodesAndArguments) {
    std::vector<SimScriptStep> steps;
    std::string error;
    json script = json::parse(R"([
        "start", "startPolling", "pollNow", "stopPolling",
        {"step": "code", "code": 7, "comment": "an unknown code"},
        {"step": "collect"},
        {"step": "collect", "requests": 3, "timeoutMs": 2000},
        {"step": "collect", "waitForRefresh": false},
        {"step": "holdMutex", "ms": 1500},
        {"step": "wait", "ms": 0},
        {"step": "change", "change": "testLevel", "level": 4, "comment": "up"},
        "stop"])");
    ASSERT_TRUE(simParseScript(script, "script", &steps, error)) << error;
    ASSERT_EQ(12u, steps.size());
    const unsigned codes[] = {1, 2, 5, 3, 7};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(codes[i], steps[i].code) << i;
    EXPECT_EQ(SimStepKind::Start, steps[0].kind);
    EXPECT_EQ(SimStepKind::Control, steps[4].kind);
    EXPECT_EQ("an unknown code", steps[4].comment);
    EXPECT_TRUE(steps[5].waitForRefresh);
    EXPECT_EQ(0u, steps[5].requests);
    EXPECT_EQ(3u, steps[6].requests);
    EXPECT_EQ(2000u, steps[6].timeoutMs);
    EXPECT_FALSE(steps[7].waitForRefresh);
    EXPECT_EQ(1500u, steps[8].ms);
    EXPECT_EQ("script[10]", steps[10].place);
    EXPECT_EQ(json({{"level", 4}}), steps[10].arguments);
    EXPECT_EQ(4u, steps[11].code);

    SimMachine machine;
    ASSERT_TRUE(simCheckScriptChanges(steps, machine, error)) << error;
    const SimMachineChange* change = simFindMachineChange("testLevel");
    ASSERT_NE(nullptr, change);
    gApplied = 0;
    ASSERT_TRUE(change->apply(steps[10].arguments, machine, error));
    EXPECT_EQ(4, gApplied);
}

TEST(Script, MistakesAreRefusedWithTheirPlace) {
    struct Case {
        const char* script;
        const char* error;  // the message begins with this
    } cases[] = {
        {R"({"step": "start"})", "script: expected an array of steps"},
        {R"(["start", 5])", "script[1]: expected a step name or an object"},
        {R"(["begin"])", "script[0].step: \"begin\" is not a step"},
        {R"([{"ms": 4}])", "script[0].step: expected one of start"},
        {R"(["start", {"step": "wait"}])", "script[1].ms"},
        {R"(["start", {"step": "wait", "ms": 600001}])", "script[1].ms"},
        {R"(["start", {"step": "wait", "ms": 5, "seconds": 1}])", "script[1].seconds"},
        {R"([{"step": "code", "code": 1}])", "script[0].code: code 1 is the step \"start\""},
        {R"([{"step": "code", "code": 65536}])", "script[0].code"},
        {R"([{"step": "code"}])", "script[0].code"},
        {R"([{"step": "start", "code": 2}])", "script[0].code"},
        {R"([{"step": "collect", "waitForRefresh": "yes"}])", "script[0].waitForRefresh: expected true or false"},
        {R"([{"step": "collect", "waitForRefresh": false, "requests": 2}])", "script[0]: \"requests\""},
        {R"([{"step": "change"}])", "script[0].change: expected the name of a change"},
        {R"([{"step": "change", "change": "noSuchChange"}])", "script[0].change: no device model makes"},
        {R"([{"step": "start", "comment": 3}])", "script[0].comment: expected a string"},
    };
    for (const Case& c : cases) {
        std::vector<SimScriptStep> steps;
        std::string error;
        EXPECT_FALSE(simParseScript(json::parse(c.script), "script", &steps, error)) << c.script;
        EXPECT_EQ(0u, error.rfind(c.error, 0)) << c.script << " gave: " << error;
        EXPECT_TRUE(steps.empty()) << c.script;
    }
}

TEST(Script, AChangesArgumentsAreCheckedAgainstTheMachineBeforeItRuns) {
    struct Case {
        const char* script;
        const char* error;
    } cases[] = {
        {R"([{"step": "change", "change": "testLevel"}])", "script[0].level"},
        {R"([{"step": "change", "change": "testLevel", "level": 10}])", "script[0].level"},
        {R"(["start", {"step": "change", "change": "testLevel", "level": 1, "port": 2}])", "script[1].port"},
        {R"([{"step": "change", "change": "csmiStatus", "port": 2, "status": "failed"}])",
         "script[0].port: the machine has no CSMI controller on port 2"},
    };
    SimMachine machine;
    for (const Case& c : cases) {
        std::vector<SimScriptStep> steps;
        std::string error;
        ASSERT_TRUE(simParseScript(json::parse(c.script), "script", &steps, error)) << c.script << ": " << error;
        EXPECT_FALSE(simCheckScriptChanges(steps, machine, error)) << c.script;
        EXPECT_EQ(0u, error.rfind(c.error, 0)) << c.script << " gave: " << error;
    }
}

TEST(Script, AMachineFileWithAWrongScriptIsRefusedWhole) {
    std::string error;
    auto machine = simLoadMachineText(R"({"script": ["start", {"step": "wait", "ms": "soon"}]})", "", error);
    EXPECT_EQ(nullptr, machine);
    EXPECT_EQ(0u, error.rfind("script[1].ms", 0)) << error;
    machine = simLoadMachineText(R"({"script": ["start", "stop"]})", "", error);
    EXPECT_NE(nullptr, machine) << error;
}

TEST(Script, TimedStepsMakeATimedScript) {
    struct Case {
        const char* script;
        bool timed;
    } cases[] = {
        {R"(["start", "startPolling", "pollNow", "stop"])", false},
        {R"(["start", {"step": "collect"}, "stop"])", false},
        {R"(["start", {"step": "collect", "waitForRefresh": false}])", true},
        {R"(["start", {"step": "wait", "ms": 10}])", true},
        {R"(["start", {"step": "holdMutex", "ms": 10}])", true},
    };
    for (const Case& c : cases) {
        std::vector<SimScriptStep> steps;
        std::string error;
        ASSERT_TRUE(simParseScript(json::parse(c.script), "script", &steps, error)) << error;
        EXPECT_EQ(c.timed, simScriptIsTimed(steps)) << c.script;
    }
}

}  // namespace
