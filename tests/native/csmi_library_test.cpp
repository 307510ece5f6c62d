// VLMMDISK over a simulated CSMI controller: what the library sends (the controller checks every header) and what
// it makes of the answers. Offsets here are written out from the published buffer layouts rather than taken from
// the library's own constants, so that a wrong constant cannot hide behind itself.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "csmi/csmi_controller.h"
#include "machine/sim_os.h"
#include "platform/vlmmdisk.h"
#include "vlwin32_route.h"

namespace {

constexpr int kPort = 2;

// Stands between the library and the machine so that the tests see every handle opened and closed, and can make
// a device-control call fail without leaving a last error.
struct Recorder {
    std::vector<HANDLE> opened;
    std::vector<HANDLE> closed;
    bool failSilently = false;
};
Recorder gRecorder;

HANDLE WINAPI recordCreate(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                           DWORD flags, HANDLE templateFile) {
    HANDLE h = simOsCalls()->createFileA(path, access, share, sa, disposition, flags, templateFile);
    if (h != INVALID_HANDLE_VALUE) gRecorder.opened.push_back(h);
    return h;
}
BOOL WINAPI recordIo(HANDLE h, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength, LPDWORD returned,
                     LPOVERLAPPED overlapped) {
    if (gRecorder.failSilently) {
        SetLastError(0);
        return FALSE;
    }
    return simOsCalls()->deviceIoControl(h, code, in, inLength, out, outLength, returned, overlapped);
}
BOOL WINAPI recordClose(HANDLE h) {
    gRecorder.closed.push_back(h);
    return simOsCalls()->closeHandle(h);
}
NTSTATUS NTAPI recordNt(HANDLE h, HANDLE e, PIO_APC_ROUTINE apc, PVOID ctx, PIO_STATUS_BLOCK status, ULONG code,
                        PVOID in, ULONG inLength, PVOID out, ULONG outLength) {
    return simOsCalls()->ntDeviceIoControlFile(h, e, apc, ctx, status, code, in, inLength, out, outLength);
}
DWORD WINAPI recordVersion(void) { return simOsCalls()->getVersion(); }
const Vlw32OsCalls kRecordingCalls = {recordCreate, recordIo, recordClose, recordNt, recordVersion};

DWORD read32(const std::vector<uint8_t>& b, size_t offset) {
    DWORD v;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}
WORD read16(const std::vector<uint8_t>& b, size_t offset) {
    WORD v;
    std::memcpy(&v, b.data() + offset, 2);
    return v;
}
void write32(std::vector<uint8_t>& b, size_t offset, DWORD v) { std::memcpy(b.data() + offset, &v, 4); }
std::string text(const std::vector<uint8_t>& b, size_t offset, size_t width) {
    std::string s(reinterpret_cast<const char*>(b.data() + offset), width);
    return s.substr(0, s.find('\0'));
}

// The ATA side of a phy: it remembers what it was asked and answers a fixed status FIS, with a data pattern when
// the request carries data.
struct AtaProbe {
    std::vector<SimStpCommand> commands;
    std::vector<uint32_t> dataLengths;
    SimStpResponder responder() {
        return [this](const SimStpCommand& command, uint8_t* data, uint32_t length) {
            commands.push_back(command);
            dataLengths.push_back(length);
            SimStpReply reply;
            reply.statusFis = {0x34, 0x40, 0x50, 0x00, 0x00, 0xF4, 0x2C};
            for (uint32_t i = 0; data != nullptr && i < length; ++i) data[i] = uint8_t(i * 7 + 1);
            reply.dataBytes = length;
            return reply;
        };
    }
};

SimCsmiPhy sataPhy(uint8_t port, uint8_t changeCount, uint8_t addressTail) {
    SimCsmiPhy phy;
    phy.portIdentifier = port;
    phy.negotiatedLinkRate = 0x0A;
    phy.changeCount = changeCount;
    phy.deviceType = 0x10;
    phy.targetProtocols = 0x01;
    phy.sasAddress = {0x50, 0x00, 0xC5, 0x00, 0x12, 0x34, 0x56, addressTail};
    phy.phyIdentifier = 0;
    return phy;
}

SimCsmiDescription sampleController() {
    SimCsmiDescription d;
    d.driverInfo.name = "iaStor";
    d.driverInfo.description = "Intel Matrix Storage";
    d.config.boardId = 0x32271E27;
    d.config.slotNumber = 0x0102;
    d.config.ioBusType = 3;
    d.config.pciBus = 0;
    d.config.pciDevice = 31;
    d.config.pciFunction = 2;
    d.config.serialNumber = "SN-0042";
    d.config.revision = {8, 9, 1023, 7};
    d.config.biosRevision = {5, 6, 7, 8};
    d.status = {3, 7};
    d.raid.maxDrivesPerSet = 4;
    d.raid.maxRaidSets = 2;
    d.raid.maxRaidTypes = 3;
    SimCsmiRaidSet set;
    set.capacityMb = 953869;
    set.stripeSizeKb = 128;
    set.raidType = 2;
    set.status = 1;
    set.drives = {{"ST3500418AS", "CC38", "9VM1AAAA", {}, 0, 1},
                  {"ST3500418AS", "CC38", "9VM1BBBB", std::array<uint8_t, 8>{0x50, 0, 0, 0, 0, 0, 0, 0xB2}, 1, 1}};
    d.raid.sets.push_back(set);
    d.phys = {sataPhy(0, 1, 0xA0), sataPhy(1, 4, 0xA1), SimCsmiPhy{}, sataPhy(3, 0, 0xA3)};
    return d;
}

class CsmiLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        gRecorder = Recorder{};
        description = sampleController();
        description.phys[1].ata = phy1.responder();
        description.phys[3].ata = phy3.responder();
    }
    void install() {
        controller = simAddCsmiController(machine, kPort, description, "iaStor");
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        vlw32SetOsProvider(&kRecordingCalls);
    }
    void TearDown() override {
        simUninstallMachine();
        if (controller) {
            SimCsmiCounters c = controller->counters();
            EXPECT_EQ(c.malformed, 0u) << (c.malformedReasons.empty() ? "" : c.malformedReasons.front());
        }
    }
    HANDLE openPort() {
        HANDLE h = nullptr;
        EXPECT_EQ(CsmiSasOpenHandle(kPort, &h), 0u);
        return h;
    }

    SimMachine machine;
    SimCsmiDescription description;
    std::shared_ptr<SimCsmiController> controller;
    AtaProbe phy1, phy3;
};

// --- opening -------------------------------------------------------------------------------------------------

struct OpenCase {
    const char* name;
    int port;                   // the port asked for
    SimCsmiFailure driverInfo;  // how GET_DRIVER_INFO fails, if at all
    uint32_t openError;
    DWORD expected;
    size_t handlesClosed;
};

const OpenCase kOpenCases[] = {
    {"csmi port", kPort, {}, 0, 0, 0},
    {"invalid function", kPort, {1, 0}, 0, 1, 1},
    {"not supported", kPort, {50, 0}, 0, 50, 1},
    {"general failure", kPort, {31, 0}, 0, 31, 1},
    {"device does not exist", kPort, {55, 0}, 0, 55, 1},
    {"csmi bad control code", kPort, {0, 2}, 0, 2, 1},
    {"port without device", 7, {}, 0, 2, 0},
    {"open refused", kPort, {}, 5, 5, 0},
};

TEST_F(CsmiLibrary, OpenRecognisesCsmiByDriverInfo) {
    for (const OpenCase& c : kOpenCases) {
        SCOPED_TRACE(c.name);
        gRecorder = Recorder{};
        machine.devices.clear();
        machine.hardwareMap.clear();
        {
            std::lock_guard<std::mutex> counts(machine.countsLock);
            machine.opens.clear();
        }
        description.openError = c.openError;
        description.failures.clear();
        if (c.driverInfo.windowsError != 0 || c.driverInfo.csmiReturnCode != 0) description.failures[1] = c.driverInfo;
        install();
        HANDLE h = reinterpret_cast<HANDLE>(uintptr_t(0x1234));
        EXPECT_EQ(CsmiSasOpenHandle(c.port, &h), c.expected);
        EXPECT_EQ(gRecorder.closed.size(), c.handlesClosed);
        if (c.expected == 0) {
            EXPECT_NE(h, nullptr);
            EXPECT_NE(h, INVALID_HANDLE_VALUE);
            ASSERT_EQ(gRecorder.opened.size(), 1u);
            EXPECT_EQ(h, gRecorder.opened[0]);
            EXPECT_EQ(controller->counters().requests.at(1), 1u);
            EXPECT_TRUE(CloseHandle(h));
        } else {
            EXPECT_EQ(h, nullptr);
            // A handle that was opened is the one closed, and nothing stays open.
            EXPECT_EQ(gRecorder.opened, gRecorder.closed);
        }
        {
            std::lock_guard<std::mutex> counts(machine.countsLock);
            EXPECT_EQ(machine.opens["\\\\.\\SCSI" + std::to_string(c.port) + ":"], 1u);
        }
        simUninstallMachine();
    }
}

TEST_F(CsmiLibrary, OpenWithoutHandleArgumentIsRefused) {
    install();
    EXPECT_EQ(CsmiSasOpenHandle(kPort, nullptr), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(gRecorder.opened.empty());
}

// --- each request: the header sent and the answer decoded ---------------------------------------------------

struct Field {
    size_t offset;
    int width;  // 1, 2, 4 bytes, 0 for a NUL-terminated text, -1 for a text blank-padded to `value` bytes
    DWORD value;
    const char* text;
};

struct RequestCase {
    const char* name;
    DWORD size;
    DWORD controlCode;
    const char* signature;
    std::function<DWORD(HANDLE, std::vector<uint8_t>&)> call;
    std::vector<Field> answer;
};

std::vector<RequestCase> requestCases() {
    DWORD dataLength = 512;
    return {
        {"controller config",
         208,
         2,
         "CSMIALL",
         [](HANDLE h, std::vector<uint8_t>& b) { return CsmiSasGetControllerConfig(h, b.data()); },
         {{40, 4, 0x32271E27, nullptr},
          {44, 2, 0x0102, nullptr},
          {47, 1, 3, nullptr},
          {48, 1, 0, nullptr},
          {49, 1, 31, nullptr},
          {50, 1, 2, nullptr},
          {80, 0, 0, "SN-0042"},
          {162, 2, 8, nullptr},
          {164, 2, 9, nullptr},
          {166, 2, 1023, nullptr},
          {168, 2, 7, nullptr},
          {170, 2, 5, nullptr},
          {176, 2, 8, nullptr}}},
        {"controller status",
         64,
         3,
         "CSMIALL",
         [](HANDLE h, std::vector<uint8_t>& b) { return CsmiSasGetControllerStatus(h, b.data()); },
         {{28, 4, 3, nullptr}, {32, 4, 7, nullptr}}},
        {"raid info",
         128,
         10,
         "CSMIARY",
         [](HANDLE h, std::vector<uint8_t>& b) { return CsmiSasGetRaidInfo(h, b.data()); },
         {{28, 4, 1, nullptr}, {32, 4, 4, nullptr}, {36, 4, 2, nullptr}, {40, 1, 3, nullptr}}},
        {"raid config, room for four drives",
         64 + 4 * 136,
         11,
         "CSMIARY",
         [](HANDLE h, std::vector<uint8_t>& b) { return CsmiSasGetRaidConfig(h, DWORD(b.size()), b.data()); },
         {{28, 4, 0, nullptr},
          {32, 4, 953869, nullptr},
          {36, 4, 128, nullptr},
          {40, 1, 2, nullptr},
          {41, 1, 1, nullptr},
          {43, 1, 2, nullptr},
          {64, -1, 40, "ST3500418AS"},
          {64 + 40, -1, 8, "CC38"},
          {64 + 48, -1, 40, "9VM1AAAA"},
          {64 + 88, 4, 0x00000050, nullptr},  // no SAS address given: the driver's own, set 0, position 0
          {64 + 92, 4, 0x00000000, nullptr},
          {64 + 104, 1, 0, nullptr},
          {200 + 48, -1, 40, "9VM1BBBB"},
          {200 + 88, 4, 0x00000050, nullptr},  // the SAS address given
          {200 + 92, 4, 0xB2000000, nullptr},
          {200 + 104, 1, 1, nullptr},
          {200 + 105, 1, 1, nullptr}}},
        {"raid config, room for one drive",
         200,
         11,
         "CSMIARY",
         [](HANDLE h, std::vector<uint8_t>& b) { return CsmiSasGetRaidConfig(h, DWORD(b.size()), b.data()); },
         {{32, 4, 953869, nullptr}, {43, 1, 0xF1, nullptr}}},
        {"phy info",
         2080,
         20,
         "CSMISAS",
         [](HANDLE h, std::vector<uint8_t>& b) { return CsmiSasGetPhyInfo(h, b.data()); },
         {{28, 1, 4, nullptr},
          {32 + 64 + 28, 1, 1, nullptr},
          {32 + 64 + 29, 1, 0x0A, nullptr},
          {32 + 64 + 32, 1, 4, nullptr},
          {32 + 64 + 36, 1, 0x10, nullptr},
          {32 + 64 + 39, 1, 0x01, nullptr},
          {32 + 64 + 48, 4, 0x00C50050, nullptr},
          {32 + 64 + 52, 4, 0xA1563412, nullptr},
          {32 + 128 + 36, 1, 0x00, nullptr},
          {32 + 192 + 55, 1, 0xA3, nullptr}}},
        {"stp without data",
         168,
         25,
         "CSMISAS",
         [](HANDLE h, std::vector<uint8_t>& b) {
             b[28] = 3;
             return CsmiSasStpPassThru(h, nullptr, b.data());
         },
         {{68, 4, 0, nullptr},
          {76, 1, 0x34, nullptr},
          {81, 1, 0xF4, nullptr},
          {82, 1, 0x2C, nullptr},
          {160, 4, 0, nullptr}}},
        {"stp with 512 bytes",
         680,
         25,
         "CSMISAS",
         [dataLength](HANDLE h, std::vector<uint8_t>& b) mutable {
             b[28] = 1;
             return CsmiSasStpPassThru(h, &dataLength, b.data());
         },
         {{68, 4, 512, nullptr},
          {76, 1, 0x34, nullptr},
          {82, 1, 0x2C, nullptr},
          {160, 4, 512, nullptr},
          {164, 1, 1, nullptr},
          {165, 1, 8, nullptr},
          {164 + 511, 1, uint8_t(511 * 7 + 1), nullptr}}},
    };
}

TEST_F(CsmiLibrary, EachRequestSendsACompleteHeaderAndDecodesTheAnswer) {
    install();
    HANDLE h = openPort();
    for (const RequestCase& c : requestCases()) {
        SCOPED_TRACE(c.name);
        // Callers hand over buffers that are not always cleared; the header must be written whole regardless.
        std::vector<uint8_t> buffer(c.size, 0);
        std::memset(buffer.data(), 0xCD, 28);
        controller->resetCounters();
        ASSERT_EQ(c.call(h, buffer), 0u);
        SimCsmiCounters counters = controller->counters();
        EXPECT_EQ(counters.malformed, 0u) << (counters.malformedReasons.empty() ? "" : counters.malformedReasons[0]);
        EXPECT_EQ(counters.lastSize, c.size);
        ASSERT_EQ(counters.lastHeader.size(), 28u);
        EXPECT_EQ(read32(counters.lastHeader, 0), 28u);
        EXPECT_EQ(std::memcmp(counters.lastHeader.data() + 4, c.signature, 8), 0);
        EXPECT_EQ(read32(counters.lastHeader, 12), 60u);
        EXPECT_EQ(read32(counters.lastHeader, 16), c.controlCode);
        EXPECT_EQ(read32(counters.lastHeader, 20), 0u);
        EXPECT_EQ(read32(counters.lastHeader, 24), c.size - 28);
        EXPECT_EQ(counters.requests[c.controlCode], 1u);
        for (const Field& f : c.answer) {
            SCOPED_TRACE("offset " + std::to_string(f.offset));
            switch (f.width) {
                case 0: EXPECT_EQ(text(buffer, f.offset, 40), f.text); break;
                case -1: {
                    std::string padded(f.text);
                    padded.resize(f.value, ' ');
                    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data() + f.offset), f.value), padded);
                    break;
                }
                case 1: EXPECT_EQ(buffer[f.offset], f.value); break;
                case 2: EXPECT_EQ(read16(buffer, f.offset), f.value); break;
                default: EXPECT_EQ(read32(buffer, f.offset), f.value); break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> counts(machine.countsLock);
        // Driver info at the open, then one miniport request per case, and nothing else.
        EXPECT_EQ(machine.requests[0x0004D008], 1 + requestCases().size());
        EXPECT_EQ(machine.requests.size(), 1u);
    }
    CloseHandle(h);
}

TEST_F(CsmiLibrary, StpReachesTheAddressedPhyWithItsCommand) {
    install();
    HANDLE h = openPort();
    std::vector<uint8_t> buffer(168, 0);
    buffer[28] = 3;
    buffer[29] = 0xFF;
    const uint8_t fis[] = {0x27, 0x80, 0xB0, 0xDA, 0x00, 0x4F, 0xC2, 0x10};
    std::memcpy(buffer.data() + 44, fis, sizeof fis);
    write32(buffer, 64, 0x11);
    ASSERT_EQ(CsmiSasStpPassThru(h, nullptr, buffer.data()), 0u);
    ASSERT_EQ(phy3.commands.size(), 1u);
    EXPECT_TRUE(phy1.commands.empty());
    EXPECT_EQ(phy3.commands[0].phyIdentifier, 3);
    EXPECT_EQ(phy3.commands[0].portIdentifier, 0xFF);
    EXPECT_EQ(phy3.commands[0].flags, 0x11u);
    EXPECT_EQ(std::memcmp(phy3.commands[0].commandFis.data(), fis, sizeof fis), 0);
    EXPECT_EQ(phy3.dataLengths[0], 0u);
    CloseHandle(h);
}

// --- results: a Windows error against a CSMI return code ----------------------------------------------------

struct ResultCase {
    const char* name;
    DWORD controlCode;
    SimCsmiFailure failure;
    DWORD expected;
};

const ResultCase kResultCases[] = {
    {"config, device gone", 2, {55, 0}, 55},           {"config, csmi failed", 2, {0, 1}, 1},
    {"status, not supported", 3, {50, 0}, 50},         {"status, invalid parameter", 3, {0, 3}, 3},
    {"raid info, invalid function", 10, {1, 0}, 1},    {"raid info, buffer too small", 10, {0, 1001}, 1001},
    {"raid config, general failure", 11, {31, 0}, 31}, {"raid config, data changed", 11, {0, 1002}, 1002},
    {"phy info, device gone", 20, {55, 0}, 55},        {"phy info, bad control code", 20, {0, 2}, 2},
    {"stp, not supported", 25, {50, 0}, 50},           {"stp, connection failed", 25, {0, 2008}, 2008},
};

DWORD callByCode(DWORD code, HANDLE h, std::vector<uint8_t>& b) {
    for (RequestCase& c : requestCases()) {
        if (c.controlCode == code) {
            b.assign(c.size, 0);
            return c.call(h, b);
        }
    }
    return 0xDEADu;
}

TEST_F(CsmiLibrary, FailuresAreTheWindowsErrorOrTheCsmiReturnCode) {
    install();
    HANDLE h = openPort();
    for (const ResultCase& c : kResultCases) {
        SCOPED_TRACE(c.name);
        controller->change([&](SimCsmiDescription& d) {
            d.failures.clear();
            d.failures[c.controlCode] = c.failure;
        });
        std::vector<uint8_t> buffer;
        EXPECT_EQ(callByCode(c.controlCode, h, buffer), c.expected);
    }
    CloseHandle(h);
}

TEST_F(CsmiLibrary, AFailedCallWithoutLastErrorIsStillAFailure) {
    install();
    HANDLE h = openPort();
    gRecorder.failSilently = true;
    std::vector<uint8_t> buffer(64, 0);
    DWORD result = CsmiSasGetControllerStatus(h, buffer.data());
    EXPECT_NE(result, 0u);
    EXPECT_EQ(result, DWORD(ERROR_GEN_FAILURE));
    gRecorder.failSilently = false;
    CloseHandle(h);
}

struct StpTargetCase {
    const char* name;
    uint8_t phy;
    DWORD expected;
};
const StpTargetCase kStpTargets[] = {
    {"phy with a disk", 1, 0},
    {"phy without a device", 2, 2009},
    {"phy beyond the controller", 40, 2002},
};

TEST_F(CsmiLibrary, StpToPhysWithoutADisk) {
    install();
    HANDLE h = openPort();
    for (const StpTargetCase& c : kStpTargets) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(168, 0);
        buffer[28] = c.phy;
        EXPECT_EQ(CsmiSasStpPassThru(h, nullptr, buffer.data()), c.expected);
    }
    CloseHandle(h);
}

// --- phy counts beyond the reply ----------------------------------------------------------------------------

TEST_F(CsmiLibrary, PhyCountAbove32IsReportedAsIsWithin32Entries) {
    const struct {
        const char* name;
        size_t listed;
        std::optional<uint8_t> reported;
        uint8_t expectedCount;
    } cases[] = {{"40 phys listed", 40, std::nullopt, 40}, {"4 listed, 200 reported", 4, 200, 200}};
    install();
    HANDLE h = openPort();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->change([&](SimCsmiDescription& d) {
            d.phys.clear();
            for (size_t i = 0; i < c.listed; ++i) d.phys.push_back(sataPhy(uint8_t(i), uint8_t(i + 1), uint8_t(i)));
            d.reportedPhyCount = c.reported;
        });
        // Guard bytes after the 2080 the library may use.
        std::vector<uint8_t> buffer(2080 + 64, 0x5A);
        ASSERT_EQ(CsmiSasGetPhyInfo(h, buffer.data()), 0u);
        EXPECT_EQ(buffer[28], c.expectedCount);
        size_t filled = std::min<size_t>(c.listed, 32);
        for (size_t i = 0; i < 32; ++i) {
            EXPECT_EQ(buffer[32 + 64 * i + 32], i < filled ? uint8_t(i + 1) : 0) << "entry " << i;
        }
        for (size_t i = 2080; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0x5A) << "byte " << i;
    }
    CloseHandle(h);
}

// --- arguments the library refuses itself -------------------------------------------------------------------

TEST_F(CsmiLibrary, BadArgumentsAreRefusedWithoutARequest) {
    install();
    HANDLE h = openPort();
    controller->resetCounters();
    std::vector<uint8_t> buffer(2080, 0);
    DWORD huge = 0xFFFFFFF0u;
    const struct {
        const char* name;
        std::function<DWORD()> call;
        DWORD expected;
    } cases[] = {
        {"null handle", [&] { return CsmiSasGetControllerStatus(nullptr, buffer.data()); }, 6},
        {"invalid handle", [&] { return CsmiSasGetPhyInfo(INVALID_HANDLE_VALUE, buffer.data()); }, 6},
        {"null buffer", [&] { return CsmiSasGetControllerConfig(h, nullptr); }, 87},
        {"raid config shorter than the header", [&] { return CsmiSasGetRaidConfig(h, 20, buffer.data()); }, 87},
        {"stp data length past 4 GB", [&] { return CsmiSasStpPassThru(h, &huge, buffer.data()); }, 87},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    EXPECT_TRUE(controller->counters().requests.empty());
    CloseHandle(h);
}

}  // namespace

TEST_F(CsmiLibrary, RaidSetsAnswerAtTheirIndexesAndCodesLeaveTheEntriesAlone) {
    SimCsmiRaidSet coded = description.raid.sets[0];
    coded.index = 3;
    coded.raidType = 1;
    coded.driveCountCode = 0xF2;
    description.raid.sets.push_back(coded);
    description.raid.reportedSetCount = 5;
    install();
    HANDLE h = openPort();
    std::vector<uint8_t> info(128, 0);
    ASSERT_EQ(CsmiSasGetRaidInfo(h, info.data()), 0u);
    EXPECT_EQ(info[28], 5u) << "the count as reported, not the sets";

    std::vector<uint8_t> buffer(64 + 4 * 136, 0);
    const struct {
        uint32_t index;
        DWORD result;
        uint8_t driveCount;
    } cases[] = {{0, 0, 2}, {1, 1000, 0}, {3, 0, 0xF2}, {4, 1000, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.index);
        std::memcpy(&buffer[28], &k.index, 4);
        EXPECT_EQ(CsmiSasGetRaidConfig(h, DWORD(buffer.size()), buffer.data()), k.result);
        if (k.result != 0) continue;
        EXPECT_EQ(buffer[43], k.driveCount);
        // After index 0 the buffer holds its two entries; index 3 answers a code and writes none of its own.
        EXPECT_EQ(text(buffer, 64 + 48, 40), "9VM1AAAA" + std::string(32, ' '));
        EXPECT_EQ(buffer[40], k.index == 3 ? 1 : 2);
    }
    CloseHandle(h);
}
