// The CSMI controller model itself: that it refuses the malformed requests a strict driver refuses (so that the
// library tests' "no malformed request" means something), and the machine file's "csmiControllers" section.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "csmi/csmi_controller.h"
#include "machine/machine_change.h"
#include "machine/machine_file.h"

namespace {

void putField32(std::vector<uint8_t>& b, size_t offset, uint32_t v) { std::memcpy(b.data() + offset, &v, 4); }
uint32_t getField32(const std::vector<uint8_t>& b, size_t offset) {
    uint32_t v;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

// A request as a careful caller builds it.
std::vector<uint8_t> request(uint32_t size, uint32_t code, const char* signature) {
    std::vector<uint8_t> b(size, 0);
    putField32(b, 0, 28);
    std::memcpy(b.data() + 4, signature, 8);
    putField32(b, 12, 60);
    putField32(b, 16, code);
    putField32(b, 20, 0);
    putField32(b, 24, size - 28);
    return b;
}

struct MalformedCase {
    const char* name;
    uint32_t size;
    uint32_t code;
    const char* signature;
    std::function<void(std::vector<uint8_t>&)> spoil;
    DWORD expectedError;      // the device-control result
    uint32_t expectedReturn;  // the header's ReturnCode when the call succeeds
    unsigned expectedMalformed;
};

const MalformedCase kMalformed[] = {
    {"well formed", 204, 1, "CSMIALL", [](auto&) {}, 0, 0, 0},
    {"header length 0", 204, 1, "CSMIALL", [](auto& b) { putField32(b, 0, 0); }, 0, 3, 1},
    {"signature of another group", 204, 1, "CSMISAS", [](auto&) {}, 0, 3, 1},
    {"signature without its NUL", 2080, 20, "CSMISASX", [](auto&) {}, 0, 3, 1},
    {"timeout 0", 64, 3, "CSMIALL", [](auto& b) { putField32(b, 12, 0); }, 0, 3, 1},
    {"stale return code", 64, 3, "CSMIALL", [](auto& b) { putField32(b, 20, 1001); }, 0, 3, 1},
    {"length of the whole buffer", 208, 2, "CSMIALL", [](auto& b) { putField32(b, 24, 208); }, 0, 3, 1},
    {"config buffer too short", 200, 2, "CSMIALL", [](auto&) {}, 0, 3, 1},
    {"phy info buffer too long", 2084, 20, "CSMISAS", [](auto&) {}, 0, 3, 1},
    {"raid config shorter than its fixed part", 60, 11, "CSMIARY", [](auto&) {}, 0, 3, 1},
    {"stp without its data length", 680, 25, "CSMISAS", [](auto&) {}, 0, 3, 1},
    {"stp with data length and short buffer", 168, 25, "CSMISAS", [](auto& b) { putField32(b, 68, 512); }, 0, 3, 1},
    {"code outside every group", 64, 99, "CSMIALL", [](auto&) {}, 0, 3, 1},
    {"buffer shorter than the header", 20, 1, "CSMIALL", [](auto&) {}, 87, 0, 1},
    {"unmodelled code of a group", 64, 4, "CSMIALL", [](auto&) {}, 0, 2, 0},
};

TEST(CsmiController, RefusesMalformedRequestsAndCountsThem) {
    for (const MalformedCase& c : kMalformed) {
        SCOPED_TRACE(c.name);
        SimCsmiController controller(SimCsmiDescription{});
        std::vector<uint8_t> b = request(std::max<uint32_t>(c.size, 28), c.code, c.signature);
        c.spoil(b);
        DWORD returned = 0;
        DWORD error = controller.deviceIoControl(0x0004D008, b.data(), c.size, b.data(), c.size, &returned);
        EXPECT_EQ(error, c.expectedError);
        if (error == 0) {
            EXPECT_EQ(getField32(b, 20), c.expectedReturn);
            EXPECT_EQ(returned, c.size);
        }
        SimCsmiCounters counters = controller.counters();
        EXPECT_EQ(counters.malformed, c.expectedMalformed);
        EXPECT_EQ(counters.malformedReasons.size(), c.expectedMalformed);
    }
}

TEST(CsmiController, RefusesBuffersThatAreNotOneInPlaceBuffer) {
    const struct {
        const char* name;
        bool sameBuffer;
        uint32_t outLength;
    } cases[] = {{"different buffers", false, 204}, {"different lengths", true, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimCsmiController controller(SimCsmiDescription{});
        std::vector<uint8_t> in = request(204, 1, "CSMIALL");
        std::vector<uint8_t> out = in;
        DWORD returned = 0;
        EXPECT_EQ(controller.deviceIoControl(0x0004D008, in.data(), 204, c.sameBuffer ? in.data() : out.data(),
                                             c.outLength, &returned),
                  87u);
        EXPECT_EQ(controller.counters().malformed, 1u);
    }
}

TEST(CsmiController, OtherRequestsThanMiniportAreNotCsmi) {
    SimCsmiController controller(SimCsmiDescription{});
    std::vector<uint8_t> b = request(204, 1, "CSMIALL");
    DWORD returned = 0;
    EXPECT_EQ(controller.deviceIoControl(0x2D1400, b.data(), 204, b.data(), 204, &returned), 1u);
    EXPECT_EQ(controller.counters().malformed, 0u);
}

// A serial number of the full 81 bytes is sent without a terminator, as some drivers do.
TEST(CsmiController, SerialNumberFillsItsFieldWithoutTerminator) {
    SimCsmiDescription d;
    d.config.serialNumber = std::string(81, 'S');
    SimCsmiController controller(d);
    std::vector<uint8_t> b = request(208, 2, "CSMIALL");
    b[161] = 0x77;
    DWORD returned = 0;
    ASSERT_EQ(controller.deviceIoControl(0x0004D008, b.data(), 208, b.data(), 208, &returned), 0u);
    EXPECT_EQ(getField32(b, 20), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 80), 81), std::string(81, 'S'));
    EXPECT_EQ(b[161], 0);  // padding before the revisions is the driver's, cleared
}

// --- the machine file section -------------------------------------------------------------------------------

const char* kGoodSection = R"([
  {
    "port": 3,
    "driverName": "iaStorV",
    "driverInfo": {"name": "iaStor", "description": "Intel RAID", "revision": [8, 9, 0, 1023],
                   "csmiRevision": [0, 81]},
    "config": {"boardId": "0x32271E27", "serialNumber": "SN1", "revision": [1, 2, 3, 4],
               "biosRevision": [5, 6, 7, 8], "busType": 3, "pci": {"bus": 0, "device": 31, "function": 2},
               "slot": 65535},
    "status": {"status": "offline", "offlineReason": 9},
    "phyCount": 40,
    "phys": [
      {"portId": 0, "linkRate": "3.0", "changeCount": 2, "deviceType": "endDevice",
       "targetProtocols": ["sata", "stp"], "sasAddress": "5000C50012345678", "phyIdentifier": 0},
      {}
    ],
    "raid": {"maxDrivesPerSet": 4, "numRaidSets": 3,
             "sets": [{"capacityMb": 1000, "raidType": 2,
                       "drives": [{"model": "M", "serialNumber": "S", "status": 2, "usage": 1},
                                  {"serialNumber": "T", "sasAddress": "0000000000000000"}]},
                      {"index": 5, "driveCount": "suppressed"}, {"driveCount": "0xF1"}]},
    "failures": [{"request": "GET_CNTLR_STATUS", "windowsError": 55},
                 {"request": 20, "csmiReturnCode": 2002}]
  }
])";

TEST(CsmiMachineSection, LoadsAControllerWithItsPortEntry) {
    SimMachine machine;
    std::string error;
    ASSERT_TRUE(simLoadCsmiControllers(nlohmann::json::parse(kGoodSection), machine, error)) << error;
    auto device = std::dynamic_pointer_cast<SimCsmiController>(simFindDevice(machine, "\\\\.\\Scsi3:"));
    ASSERT_NE(device, nullptr);
    SimCsmiDescription d = device->description();
    EXPECT_EQ(d.driverInfo.name, "iaStor");
    EXPECT_EQ(d.driverInfo.revision[3], 1023);
    EXPECT_EQ(d.config.boardId, 0x32271E27u);
    EXPECT_EQ(d.config.pciDevice, 31);
    EXPECT_EQ(d.config.biosRevision[2], 7);
    EXPECT_EQ(d.status.status, 3u);
    EXPECT_EQ(d.status.offlineReason, 9u);
    EXPECT_EQ(d.reportedPhyCount, std::optional<uint8_t>(40));
    ASSERT_EQ(d.phys.size(), 2u);
    EXPECT_EQ(d.phys[0].negotiatedLinkRate, 0x09);
    EXPECT_EQ(d.phys[0].deviceType, 0x10);
    EXPECT_EQ(d.phys[0].targetProtocols, 0x05);
    EXPECT_EQ(d.phys[0].sasAddress[0], 0x50);
    EXPECT_EQ(d.phys[0].sasAddress[7], 0x78);
    EXPECT_EQ(d.phys[1].deviceType, 0x00);
    ASSERT_EQ(d.raid.sets.size(), 3u);
    EXPECT_EQ(d.raid.sets[0].drives[0].status, 2);
    EXPECT_EQ(d.raid.sets[0].drives[0].sasAddress, std::nullopt) << "none given: the driver's own";
    EXPECT_EQ(d.raid.sets[0].drives[1].sasAddress, std::make_optional(std::array<uint8_t, 8>{}))
        << "a zero address given is kept";
    EXPECT_EQ(d.raid.reportedSetCount, std::optional<uint32_t>(3));
    const uint32_t indexes[] = {0, 5, 6};
    const std::optional<uint8_t> codes[] = {std::nullopt, 0xF2, 0xF1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d.raid.sets[i].index, indexes[i]) << "without an index a set follows the one before";
        EXPECT_EQ(d.raid.sets[i].driveCountCode, codes[i]);
    }
    // The file's failures are faults of the machine's one record, on the controller's port.
    EXPECT_TRUE(d.failures.empty());
    {
        std::lock_guard<std::mutex> guard(machine.faultRecord.lock);
        ASSERT_EQ(machine.faultRecord.faults.size(), 2u);
        const SimFault& status = machine.faultRecord.faults[0];
        EXPECT_EQ(status.device, "\\\\.\\SCSI3:");
        EXPECT_EQ(status.function, 3);
        EXPECT_EQ(status.windowsError, 55u);
        const SimFault& stp = machine.faultRecord.faults[1];
        EXPECT_EQ(stp.function, 20);
        EXPECT_EQ(stp.driverReturnCode, std::optional<uint32_t>(2002u));
        EXPECT_EQ(stp.times, kSimFaultAlways);
    }
    ASSERT_EQ(machine.hardwareMap.size(), 1u);
    EXPECT_EQ(machine.hardwareMap[0].port, 3);
    ASSERT_EQ(machine.hardwareMap[0].values.size(), 1u);
    EXPECT_EQ(machine.hardwareMap[0].values[0].name, "Driver");
    const std::vector<uint8_t> driver = {'i', 'a', 'S', 't', 'o', 'r', 'V', 0};
    EXPECT_EQ(machine.hardwareMap[0].values[0].data, driver);
}

TEST(CsmiMachineSection, IsReachedThroughAMachineFile) {
    std::string error;
    auto machine = simLoadMachineText(std::string(R"({"csmiControllers": )") + kGoodSection + "}", "", error);
    ASSERT_NE(machine, nullptr) << error;
    EXPECT_NE(simFindDevice(*machine, "\\\\.\\SCSI3:"), nullptr);
}

struct BadSectionCase {
    const char* json;
    const char* error;
};

const BadSectionCase kBadSections[] = {
    {R"({})", "csmiControllers: expected an array"},
    {R"([{"driverInfo": {}}])", "csmiControllers[0].port: missing"},
    {R"([{"port": 256}])", "csmiControllers[0].port: expected a number from 0 to 255"},
    {R"([{"port": -1}])", "csmiControllers[0].port: expected a number from 0 to 255"},
    {R"([{"port": 1, "colour": "red"}])", "csmiControllers[0].colour: unknown field"},
    {R"([{"port": 1}, {"port": 1}])", "csmiControllers[1].port: port 1 already has a device"},
    {R"([{"port": 1, "phys": [{}, {}, {}, {"deviceType": "disk"}]}])",
     "csmiControllers[0].phys[3].deviceType: expected one of none, endDevice, edgeExpander, fanoutExpander or a "
     "number"},
    {R"([{"port": 1, "phys": [{"targetProtocols": ["sata", "usb"]}]}])",
     "csmiControllers[0].phys[0].targetProtocols[1]: expected one of sata, smp, stp, ssp"},
    {R"([{"port": 1, "phys": [{"sasAddress": "5000"}]}])",
     "csmiControllers[0].phys[0].sasAddress: expected 16 hexadecimal digits"},
    {R"([{"port": 1, "config": {"pci": {"device": 32}}}])",
     "csmiControllers[0].config.pci.device: expected a number from 0 to 31"},
    {R"([{"port": 1, "config": {"revision": [1, 2, 3]}}])",
     "csmiControllers[0].config.revision: expected an array of 4 numbers"},
    {R"([{"port": 1, "driverInfo": {"name": 7}}])", "csmiControllers[0].driverInfo.name: expected a string"},
    {R"([{"port": 1, "failures": [{"request": "GET_DRIVER_INFO"}]}])",
     "csmiControllers[0].failures[0]: needs exactly one non-zero \"windowsError\" or \"csmiReturnCode\""},
    {R"([{"port": 1, "failures": [{"request": 5, "windowsError": 1}]}])",
     "csmiControllers[0].failures[0].request: 5 is no CSMI control code"},
    {R"([{"port": 1, "phyCount": 256}])", "csmiControllers[0].phyCount: expected a number from 0 to 255"},
    {R"([{"port": 1, "raid": {"sets": [{"drives": [{"usage": 4}]}]}}])",
     "csmiControllers[0].raid.sets[0].drives[0].usage: expected a number from 0 to 3"},
    {R"([{"port": 1, "raid": {"sets": [{"index": 2}, {"index": 2}]}}])",
     "csmiControllers[0].raid.sets[1].index: indexes must ascend: 2 follows 2"},
    {R"([{"port": 1, "raid": {"sets": [{"driveCount": "many"}]}}])",
     "csmiControllers[0].raid.sets[0].driveCount: expected one of tooBig, suppressed or a number"},
};

TEST(CsmiMachineSection, RefusesMistakesNamingThePlace) {
    for (const BadSectionCase& c : kBadSections) {
        SCOPED_TRACE(c.json);
        SimMachine machine;
        std::string error;
        EXPECT_FALSE(simLoadCsmiControllers(nlohmann::json::parse(c.json), machine, error));
        EXPECT_EQ(error, c.error);
        // A refused section adds nothing, not even the entries before the mistake.
        EXPECT_TRUE(machine.devices.empty());
        EXPECT_TRUE(machine.hardwareMap.empty());
    }
}

TEST(CsmiMachineSection, RefusesAPortThatTheMachineAlreadyHas) {
    SimMachine machine;
    simAddPort(machine, 4, "atapi");
    std::string error;
    EXPECT_FALSE(simLoadCsmiControllers(nlohmann::json::parse(R"([{"port": 4}])"), machine, error));
    EXPECT_EQ(error, "csmiControllers[0].port: port 4 already has a device");
}

}  // namespace

// The phy and RAID set changes of a script: refused with their place before anything runs, or, for a set that an
// earlier step may have created or deleted, when the step runs.
TEST(CsmiChanges, MistakesAreRefusedWithTheirPlace) {
    SimMachine machine;
    std::string error;
    ASSERT_TRUE(simLoadCsmiControllers(nlohmann::json::parse(R"([{"port": 2, "phys": [{}, {}],
        "raid": {"sets": [{"index": 1, "drives": [{"serialNumber": "S1"}]}]}}])"),
                                       machine, error))
        << error;
    const struct {
        const char* change;
        const char* arguments;
        const char* error;
    } cases[] = {
        {"csmiPull", R"({"port": 3, "phy": 0})", "step.port: the machine has no CSMI controller on port 3"},
        {"csmiPull", R"({"port": 2, "phy": 2})", "step.phy: the controller lists 2 phys, numbered from 0"},
        {"csmiPull", R"({"port": 2})", "step.phy"},
        {"csmiPlug", R"({"port": 2, "phy": 1, "disk": "nobody"})", "step.disk: no disk \"nobody\" in ataDisks"},
        {"csmiPlug", R"({"port": 2, "phy": 1})", "step.disk: needs a disk of ataDisks or one described in place"},
        {"csmiPhyChangeCount", R"({"port": 2, "phy": 0, "by": 256})", "step.by"},
        {"csmiRaidSetStatus", R"({"port": 2, "set": 1, "status": "broken"})",
         "step.status: expected one of ok, degraded, rebuilding, failed, offline, transforming or a number"},
        {"csmiRaidDrive", R"({"port": 2, "set": 1, "serialNumber": "S1"})",
         "step: changes nothing: give a status, a usage or both"},
        {"csmiRaidDrive", R"({"port": 2, "set": 1, "serialNumber": "S1", "usage": "hot"})",
         "step.usage: expected one of notUsed, member, spare, activeSpare or a number"},
        {"csmiRaidSetCreate", R"({"port": 2, "set": {"raidType": 2}})", "step.set: needs a set with its \"index\""},
        {"csmiRaidSetCreate", R"({"port": 2, "set": {"index": 4, "colour": 1}})", "step.set.colour: unknown field"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.change) + " " + k.arguments);
        const SimMachineChange* change = simFindMachineChange(k.change);
        ASSERT_NE(change, nullptr);
        std::string why;
        EXPECT_FALSE(change->check(nlohmann::json::parse(k.arguments), machine, "step", why));
        EXPECT_EQ(why.substr(0, std::strlen(k.error)), k.error);
    }

    // Checked against the set as it is when the step runs.
    const struct {
        const char* change;
        const char* arguments;
        const char* error;
    } late[] = {
        {"csmiRaidSetStatus", R"({"port": 2, "set": 0, "status": "ok"})", "change.set: no RAID set at index 0"},
        {"csmiRaidDrive", R"({"port": 2, "set": 1, "serialNumber": "S2", "status": 1})",
         "change.serialNumber: the set has no drive \"S2\""},
        {"csmiRaidSetCreate", R"({"port": 2, "set": {"index": 1}})",
         "change.set.index: a RAID set already answers at index 1"},
        {"csmiRaidSetDelete", R"({"port": 2, "set": 7})", "change.set: no RAID set at index 7"},
    };
    for (const auto& k : late) {
        SCOPED_TRACE(std::string(k.change) + " " + k.arguments);
        const SimMachineChange* change = simFindMachineChange(k.change);
        std::string why;
        ASSERT_TRUE(change->check(nlohmann::json::parse(k.arguments), machine, "step", why)) << why;
        EXPECT_FALSE(change->apply(nlohmann::json::parse(k.arguments), machine, why));
        EXPECT_EQ(why, k.error);
    }
}

TEST(CsmiChanges, SetsCreatedKeepTheirIndexesInOrder) {
    SimMachine machine;
    std::string error;
    ASSERT_TRUE(simLoadCsmiControllers(nlohmann::json::parse(R"([{"port": 2,
        "raid": {"sets": [{"index": 1}, {"index": 6}]}}])"),
                                       machine, error))
        << error;
    for (unsigned index : {3u, 0u, 9u}) {
        nlohmann::json arguments = {{"port", 2u}, {"set", {{"index", index}, {"raidType", 1u}}}};
        ASSERT_TRUE(simFindMachineChange("csmiRaidSetCreate")->apply(arguments, machine, error)) << error;
    }
    ASSERT_TRUE(simFindMachineChange("csmiRaidSetDelete")->apply({{"port", 2u}, {"set", 6u}}, machine, error));
    auto device = std::dynamic_pointer_cast<SimCsmiController>(simFindDevice(machine, "\\\\.\\Scsi2:"));
    std::vector<uint32_t> indexes;
    for (const SimCsmiRaidSet& s : device->description().raid.sets) indexes.push_back(s.index);
    EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1, 3, 9}));
}
