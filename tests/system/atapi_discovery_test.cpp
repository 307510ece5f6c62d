// ATAPI discovery on simulated machines: which inquiry entries become AtapiDevice records and identification
// slots, the ports it opens and closes, the placeholder of XIDE RAID drivers, allocation failures, and inquiry
// replies whose chains point outside the buffer or back into themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "csmi/csmi_controller.h"
#include "dataset/record_lists.h"
#include "device/device_access.h"
#include "device/device_codes.h"
#include "device/inquiry_layout.h"
#include "discovery/controller_enumeration.h"
#include "discovery/discovery.h"
#include "discovery/disk_discovery.h"
#include "discovery/inquiry_chain.h"
#include "drive/physical_drive_model.h"
#include "entry/sub_service.h"
#include "host_config_fixture.h"
#include "machine/machine_file.h"
#include "scsi/inquiry_data_model.h"
#include "scsi/scsi_port_model.h"
#include "system_fixture.h"
#include "xide/xide_driver.h"

namespace {

SimInquiryEntry entry(BYTE target, BYTE lun, BYTE type, bool removable = false, const std::string& vendor = "VELMAR",
                      const std::string& product = "CD-ROM 52X", const std::string& revision = "1.10") {
    SimInquiryEntry e;
    e.targetId = target;
    e.lun = lun;
    e.inquiry = simStandardInquiry(type, removable, vendor, product, revision);
    return e;
}

// Overwrites the vendor, product and revision fields with raw bytes (8, 16 and 4 of them).
SimInquiryEntry withRawTexts(SimInquiryEntry e, const std::string& vendor, const std::string& product,
                             const std::string& revision) {
    std::memcpy(e.inquiry.data() + kEntryVendor - kEntryInquiryData, vendor.data(), kVendorLength);
    std::memcpy(e.inquiry.data() + kEntryProduct - kEntryInquiryData, product.data(), kProductLength);
    std::memcpy(e.inquiry.data() + kEntryRevision - kEntryInquiryData, revision.data(), kRevisionLength);
    return e;
}

SimInquiryEntry placeholder(BYTE target, BYTE lun) {
    return entry(target, lun, kPeripheralUnknown, false, "  RAID  ", " DummyDevice    ", "1.00");
}

SimInquiryData oneBus(std::vector<SimInquiryEntry> entries) { return SimInquiryData{{std::move(entries)}}; }

struct RawEntry {
    DWORD offset;
    BYTE target, lun, type;
    DWORD next;
    const char* product;
};

// An inquiry reply written byte by byte, so that its offsets can be anything a broken driver returns.
std::vector<uint8_t> rawReply(std::vector<DWORD> busOffsets, const std::vector<RawEntry>& entries) {
    std::vector<uint8_t> reply(kInquiryBufferSize, 0);
    reply[kInquiryNumberOfBuses] = BYTE(busOffsets.size());
    for (size_t bus = 0; bus < busOffsets.size(); ++bus)
        writeLe32(reply.data(), inquiryBusOffsetAt(DWORD(bus)), busOffsets[bus]);
    for (const RawEntry& e : entries) {
        std::vector<uint8_t> data = simStandardInquiry(e.type, false, "VELMAR", e.product, "1.10");
        size_t room = std::min<size_t>(kInquiryEntrySize, reply.size() - e.offset);
        std::vector<uint8_t> bytes(kInquiryEntrySize, 0);
        bytes[kEntryTargetId] = e.target;
        bytes[kEntryLun] = e.lun;
        writeLe32(bytes.data(), kEntryInquiryDataLength, kStandardInquiryLength);
        writeLe32(bytes.data(), kEntryNextInquiryDataOffset, e.next);
        std::memcpy(bytes.data() + kEntryInquiryData, data.data(), data.size());
        std::memcpy(reply.data() + e.offset, bytes.data(), room);
    }
    return reply;
}

class AtapiDiscoveryTest : public SystemTest {
protected:
    void TearDown() override {
        releaseControllers(dataSet.controllers);
        SystemTest::TearDown();
    }
    // A port the hardware map lists under driver, with its port device answering the inquiry data.
    std::shared_ptr<SimScsiPort> port(int number, const char* driver, SimInquiryData inquiry = oneBus({})) {
        simAddPort(machine, number, driver);
        SimScsiPortDescription d;
        d.inquiry = std::move(inquiry);
        return simAddScsiPort(machine, number, d);
    }
    // A new machine for the next case of a table.
    void reset() {
        releaseControllers(dataSet.controllers);
        dataSet = DataSet{};
        machine.devices.clear();
        machine.hardwareMap.clear();
        std::lock_guard<std::mutex> guard(machine.countsLock);
        machine.opens.clear();
        machine.closes.clear();
        machine.requests.clear();
        machine.deviceRequests.clear();
    }
    void enumerate() {
        ASSERT_EQ(simInstallMachine(&machine), 0u);
        ASSERT_EQ(enumerateControllers(&dataSet), 0u);
    }
    DWORD discover() {
        enumerate();
        return discoverAtapiDevices(&dataSet);
    }
    std::vector<AtapiDevicePublished> devices() const {
        std::vector<AtapiDevicePublished> all;
        for (ControllerRecord* c = dataSet.controllers; c != nullptr; c = c->next)
            for (AtapiDeviceRecord* a = c->atapiDevices; a != nullptr; a = a->next) all.push_back(a->published);
        return all;
    }
    std::vector<unsigned> validSlots() const {
        std::vector<unsigned> slots;
        for (unsigned s = 0; s < kIdentificationSlots; ++s)
            if (dataSet.identificationSlots[s].valid) slots.push_back(s);
        return slots;
    }
    unsigned count(const std::map<std::string, unsigned>& counts, int portNumber) {
        std::lock_guard<std::mutex> guard(machine.countsLock);
        auto found = counts.find(simUpperPath(simScsiPortPath(portNumber)));
        return found == counts.end() ? 0 : found->second;
    }
    unsigned requests(const std::string& path, DWORD code) {
        std::lock_guard<std::mutex> guard(machine.countsLock);
        return machine.deviceRequests[simUpperPath(path)][code];
    }
    unsigned inquiries(int portNumber) {
        std::lock_guard<std::mutex> guard(machine.countsLock);
        return machine.deviceRequests[simUpperPath(simScsiPortPath(portNumber))][kIoctlScsiGetInquiryData];
    }
    DataSet dataSet{};
};

// One standard IDE pair (port 0 primary, port 1 secondary); the entries are on one channel's only bus.
struct DeviceCase {
    const char* name;
    int channel;
    std::vector<SimInquiryEntry> entries;
    size_t records;
    BYTE type, subtype, channelCode, position;  // of the first record
    int slot;                                   // the one identification slot filled, or -1
};

TEST_F(AtapiDiscoveryTest, InquiryEntriesBecomeDevicesAndSlots) {
    const DeviceCase cases[] = {
        {"CD-ROM at target 0 of the secondary channel", 1, {entry(0, 0, kPeripheralCdrom)}, 1, 7, 1, 3, 2, 2},
        {"CD-ROM at target 1 of the secondary channel", 1, {entry(1, 0, kPeripheralCdrom)}, 1, 7, 1, 3, 3, 3},
        {"removable disk at target 1 of the primary channel",
         0,
         {entry(1, 0, kPeripheralDirectAccess, true)},
         1,
         2,
         3,
         2,
         3,
         -1},
        {"fixed disk", 0, {entry(0, 0, kPeripheralDirectAccess)}, 0, 0, 0, 0, 0, -1},
        {"CD-ROM whose logical unit 1 is an optical memory unit",
         0,
         {entry(0, 0, kPeripheralCdrom), entry(0, 1, kPeripheralOpticalMemory)},
         1,
         7,
         2,
         2,
         2,
         -1},
        {"optical unit listed before its CD-ROM",
         0,
         {entry(0, 1, kPeripheralOpticalMemory), entry(0, 0, kPeripheralCdrom)},
         1,
         7,
         2,
         2,
         2,
         -1},
        {"CD-ROM whose logical unit 1 is another CD-ROM",
         0,
         {entry(0, 0, kPeripheralCdrom), entry(0, 1, kPeripheralCdrom)},
         1,
         7,
         1,
         2,
         2,
         0},
        {"optical memory at logical unit 1 of the other target",
         0,
         {entry(0, 0, kPeripheralCdrom), entry(1, 1, kPeripheralOpticalMemory)},
         1,
         7,
         1,
         2,
         2,
         0},
        {"optical memory device of its own", 0, {entry(1, 0, kPeripheralOpticalMemory)}, 1, 9, 1, 2, 3, -1},
        {"CD-ROM at target 2", 0, {entry(2, 0, kPeripheralCdrom)}, 0, 0, 0, 0, 0, -1},
        {"CD-ROM at logical unit 1 only", 0, {entry(0, 1, kPeripheralCdrom)}, 0, 0, 0, 0, 0, -1},
        {"placeholder at target 0, logical unit 0", 0, {placeholder(0, 0)}, 1, 33, 1, 2, 2, -1},
    };
    for (const DeviceCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        port(0, "Atapi", c.channel == 0 ? oneBus(c.entries) : oneBus({}));
        port(1, "Atapi", c.channel == 1 ? oneBus(c.entries) : oneBus({}));
        EXPECT_EQ(discover(), 0u);
        ASSERT_NE(dataSet.controllers, nullptr);
        ASSERT_EQ(dataSet.controllers->secondaryPort, 1);
        std::vector<AtapiDevicePublished> found = devices();
        ASSERT_EQ(found.size(), c.records);
        std::vector<unsigned> slots = validSlots();
        EXPECT_EQ(slots.size(), c.slot < 0 ? 0u : 1u);
        if (c.records == 0) continue;
        const AtapiDevicePublished& d = found[0];
        EXPECT_EQ(d.controllerIndex, 0);
        EXPECT_EQ(d.deviceIndex, 0);
        EXPECT_EQ(d.deviceType, c.type);
        EXPECT_EQ(d.deviceSubtype, c.subtype);
        EXPECT_EQ(d.channel, c.channelCode);
        EXPECT_EQ(d.devicePosition, c.position);
        if (c.slot < 0) continue;
        ASSERT_EQ(slots, std::vector<unsigned>{unsigned(c.slot)});
        const IdentificationPublished& s = dataSet.identificationSlots[c.slot].published;
        EXPECT_EQ(DWORD(s.slotNumber), DWORD(c.slot));
        EXPECT_STREQ(s.model, d.model);
        EXPECT_STREQ(s.revision, d.revision);
        EXPECT_EQ(DWORD(s.deviceType), 7u);
        EXPECT_EQ(DWORD(s.deviceSubtype), 1u);
        EXPECT_EQ(DWORD(s.constant76), 1u);
        EXPECT_EQ(DWORD(s.constant120), 1u);
        EXPECT_EQ(DWORD(s.constant124), 1u);
        EXPECT_EQ(DWORD(s.constant128), 1u);
    }
}

// The model is the vendor without its trailing blanks, one blank and the product with its own; device texts end
// at a 0 byte.
TEST_F(AtapiDiscoveryTest, ModelAndRevisionTexts) {
    struct TextCase {
        const char* name;
        std::string vendor, product, revision;  // raw field bytes
        std::string model, revisionText;
    };
    const TextCase cases[] = {
        {"blank-padded vendor and product", "ABC     ", "XYZ             ", "1.0 ", "ABC XYZ             ", "1.0 "},
        {"vendor of eight blanks", "        ", "XYZ             ", "1.00", " XYZ             ", "1.00"},
        {"full fields", "VELMARCO", "DVD-RW DRIVE 16X", "A1B2", "VELMARCO DVD-RW DRIVE 16X", "A1B2"},
        {"texts ending at a 0 byte", std::string("AB\0CDEFG", 8), std::string("CD\0 ROM         ", 16),
         std::string("\0"
                     "123",
                     4),
         "AB CD", ""},
        {"vendor of 0 bytes", std::string(8, '\0'), "XYZ             ",
         std::string("1\0"
                     "00",
                     4),
         " XYZ             ", "1"},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        port(0, "Atapi", oneBus({withRawTexts(entry(0, 0, kPeripheralCdrom), c.vendor, c.product, c.revision)}));
        EXPECT_EQ(discover(), 0u);
        std::vector<AtapiDevicePublished> found = devices();
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(std::string(found[0].model), c.model);
        EXPECT_EQ(std::string(found[0].revision), c.revisionText);
        EXPECT_EQ(std::string(dataSet.identificationSlots[0].published.model), c.model);
        EXPECT_EQ(dataSet.identificationSlots[0].published.model[41], 0);
    }
}

// deviceIndex runs on across controllers, channels, buses and chains; a later CD-ROM at the same channel position
// fills the slot again over what the earlier one left.
TEST_F(AtapiDiscoveryTest, DeviceIndexRunsAcrossControllersAndTheLastCdromHoldsTheSlot) {
    port(0, "Atapi",
         SimInquiryData{{{entry(1, 0, kPeripheralDirectAccess, true)},
                         {entry(0, 0, kPeripheralCdrom, false, "LONGVEND", "A LONG PRODUCT N", "9.99")}}});
    // Windows 6.1 pairs channels by kind: the ATA/100 port is a controller of its own.
    port(1, "rkv64xx",
         oneBus({withRawTexts(entry(0, 0, kPeripheralCdrom), std::string("AB\0\0\0\0\0\0", 8),
                              std::string("CD").append(14, '\0'), std::string("1\0\0\0", 4))}));
    EXPECT_EQ(discover(), 0u);
    ControllerRecord* first = dataSet.controllers;
    ASSERT_NE(first, nullptr);
    ControllerRecord* second = first->next;
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first->atapiDevices, nullptr);
    ASSERT_NE(first->atapiDevices->next, nullptr);
    EXPECT_EQ(first->atapiDevices->published.deviceIndex, 0);
    EXPECT_EQ(first->atapiDevices->next->published.deviceIndex, 1);
    ASSERT_NE(second->atapiDevices, nullptr);
    EXPECT_EQ(second->atapiDevices->published.deviceIndex, 2);
    EXPECT_EQ(second->atapiDevices->published.controllerIndex, 1);
    EXPECT_EQ(validSlots(), std::vector<unsigned>{0});
    const IdentificationPublished& slot = dataSet.identificationSlots[0].published;
    EXPECT_STREQ(slot.model, "AB CD");
    EXPECT_STREQ(slot.model + 6, "ND A LONG PRODUCT N");  // the earlier device's characters behind the terminator
    EXPECT_STREQ(slot.revision, "1");
    EXPECT_STREQ(slot.revision + 2, "99");
}

TEST_F(AtapiDiscoveryTest, PortsThatDoNotAnswerGiveNothingAndAreClosed) {
    struct PortCase {
        const char* name;
        void (*breakPort)(SimScsiPortDescription&);
        unsigned closes;
    };
    const PortCase cases[] = {
        {"open refused", [](SimScsiPortDescription& d) { d.openError = ERROR_ACCESS_DENIED; }, 0},
        {"inquiry request failing",
         [](SimScsiPortDescription& d) { d.faults[kIoctlScsiGetInquiryData].error = 0xC0000185u; }, 1},
    };
    for (const PortCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        std::shared_ptr<SimScsiPort> primary = port(0, "Atapi", oneBus({entry(0, 0, kPeripheralCdrom)}));
        port(1, "Atapi", oneBus({entry(1, 0, kPeripheralCdrom)}));
        enumerate();
        primary->change(c.breakPort);
        unsigned opensBefore = count(machine.opens, 0), closesBefore = count(machine.closes, 0);
        EXPECT_EQ(discoverAtapiDevices(&dataSet), 0u);
        EXPECT_EQ(count(machine.opens, 0) - opensBefore, 1u);
        EXPECT_EQ(count(machine.closes, 0) - closesBefore, c.closes);
        EXPECT_EQ(simOpenHandles(), 0u);
        std::vector<AtapiDevicePublished> found = devices();
        ASSERT_EQ(found.size(), 1u);  // the secondary channel's device all the same
        EXPECT_EQ(found[0].channel, 3);
        EXPECT_EQ(found[0].deviceIndex, 0);
    }
}

TEST_F(AtapiDiscoveryTest, CsmiControllerPortsAreNeverAsked) {
    SimCsmiDescription csmi;
    simAddCsmiController(machine, 0, csmi, "simcsmi");
    port(1, "Atapi", oneBus({entry(0, 0, kPeripheralCdrom)}));
    enumerate();
    ASSERT_EQ(dataSet.controllers->kind, kKindCsmiRaid);
    unsigned opensBefore = count(machine.opens, 0);
    EXPECT_EQ(discoverAtapiDevices(&dataSet), 0u);
    EXPECT_EQ(count(machine.opens, 0), opensBefore);
    EXPECT_EQ(inquiries(0), 0u);
    EXPECT_EQ(inquiries(1), 1u);
    EXPECT_EQ(dataSet.controllers->atapiDevices, nullptr);
    EXPECT_EQ(devices().size(), 1u);
}

// A failed record allocation becomes the pass result and ends the bus; the controller's other channel goes on,
// and a record it makes clears the failure. A failure that stays ends the pass after its controller.
TEST_F(AtapiDiscoveryTest, FailedAllocationEndsTheBusAndThenThePass) {
    struct AllocationCase {
        const char* name;
        bool secondaryDevice;
        DWORD result;
        size_t records;  // on the second controller included
    };
    const AllocationCase cases[] = {
        {"the other channel's record clears the failure", true, 0, 3},
        {"the failure stays and the next controller is not asked", false, ERROR_NOT_ENOUGH_MEMORY, 0},
    };
    for (const AllocationCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // The first record of the primary channel fails; its second entry is never looked at.
        port(0, "Atapi", oneBus({entry(0, 0, kPeripheralCdrom), entry(1, 0, kPeripheralCdrom)}));
        port(1, "Atapi", c.secondaryDevice ? oneBus({entry(0, 0, kPeripheralCdrom)}) : oneBus({}));
        port(2, "rkv64xx", oneBus({entry(0, 0, kPeripheralCdrom)}));
        enumerate();
        ASSERT_EQ(dataSet.controllers->secondaryPort, 1);
        vlw32FailAllocation(2);  // the inquiry buffer, then the first record
        EXPECT_EQ(discoverAtapiDevices(&dataSet), c.result);
        std::vector<AtapiDevicePublished> found = devices();
        EXPECT_EQ(found.size(), c.secondaryDevice ? 2u : 0u);
        for (const AtapiDevicePublished& d : found) EXPECT_FALSE(d.channel == 2 && d.devicePosition == 3);
        EXPECT_EQ(inquiries(2), c.secondaryDevice ? 1u : 0u);
        EXPECT_EQ(simOpenHandles(), 0u);
    }
}

TEST_F(AtapiDiscoveryTest, InquiryBufferThatCannotBeAllocatedEndsThePassAtOnce) {
    port(0, "Atapi", oneBus({entry(0, 0, kPeripheralCdrom)}));
    enumerate();
    vlw32FailAllocation(1);
    EXPECT_EQ(discoverAtapiDevices(&dataSet), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(inquiries(0), 0u);
    EXPECT_TRUE(devices().empty());
}

// Broken replies: every entry the walk reads lies inside the buffer, and a chain ends at an offset it visited.
// Each case's good entries give exactly what a well-formed reply with them would.
TEST_F(AtapiDiscoveryTest, BrokenChainsEndWithoutReadingPastTheReply) {
    constexpr DWORD kLast = kInquiryBufferSize - kInquiryEntrySize;  // the last offset an entry fits at
    struct ChainCase {
        const char* name;
        std::vector<DWORD> buses;
        std::vector<RawEntry> entries;
        std::vector<std::string> products;  // the records, in order
        BYTE firstSubtype;
    };
    const ChainCase cases[] = {
        {"bus offset past the buffer", {0xFFFFFFF0u, 64}, {{64, 0, 0, 5, 0, "GOOD"}}, {"GOOD"}, 1},
        {"bus offset whose entry would end past the buffer", {kLast + 1}, {}, {}, 1},
        {"entry that ends at the buffer's last byte", {kLast}, {{kLast, 0, 0, 5, 0, "LAST"}}, {"LAST"}, 1},
        {"next offset past the buffer", {64}, {{64, 0, 0, 5, 4090, "FIRST"}}, {"FIRST"}, 1},
        {"next offset wrapping around", {64}, {{64, 0, 0, 5, 0xFFFFFFD0u, "FIRST"}}, {"FIRST"}, 1},
        {"chain looping back to its start", {64}, {{64, 0, 0, 5, 128, "A"}, {128, 1, 0, 5, 64, "B"}}, {"A", "B"}, 1},
        {"entry pointing to itself", {64}, {{64, 0, 0, 5, 64, "SELF"}}, {"SELF"}, 1},
        {"two buses sharing a chain", {64, 64}, {{64, 0, 0, 5, 0, "SHARED"}}, {"SHARED", "SHARED"}, 1},
        {"logical unit search on a looping chain",
         {64},
         {{64, 0, 0, 5, 128, "CD"}, {128, 0, 2, 7, 64, "OTHER LUN"}},
         {"CD"},
         1},
        {"optical unit past the end of the buffer",
         {64},
         {{64, 0, 0, 5, kLast + 8, "CD"}, {kLast + 8, 0, 1, 7, 0, "CUT"}},
         {"CD"},
         1},
        {"optical unit behind a loop",
         {64},
         {{64, 0, 0, 5, 128, "CD"}, {128, 1, 1, 0, 64, "NONE"}, {192, 0, 1, 7, 0, "UNREACHED"}},
         {"CD"},
         1},
        {"optical unit reached on a well-formed chain",
         {64},
         {{64, 0, 0, 5, 128, "CD"}, {128, 0, 1, 7, 0, "OPTICAL"}},
         {"CD"},
         2},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        std::shared_ptr<SimScsiPort> primary = port(0, "Atapi");
        primary->change([&](SimScsiPortDescription& d) {
            d.faults[kIoctlScsiGetInquiryData].reply = rawReply(c.buses, c.entries);
        });
        port(1, "Atapi", oneBus({entry(1, 0, kPeripheralCdrom, false, "VELMAR", "SECONDARY")}));
        EXPECT_EQ(discover(), 0u);
        std::vector<AtapiDevicePublished> found = devices();
        ASSERT_EQ(found.size(), c.products.size() + 1);
        for (size_t i = 0; i < c.products.size(); ++i) {
            std::string product = c.products[i];
            product.resize(kProductLength, ' ');
            EXPECT_EQ(std::string(found[i].model), "VELMAR " + product);
            EXPECT_EQ(found[i].channel, 2);
        }
        if (!c.products.empty()) {
            EXPECT_EQ(found[0].deviceSubtype, c.firstSubtype);
        }
        EXPECT_EQ(found.back().channel, 3);  // the other port is read as ever
        EXPECT_EQ(found.back().deviceIndex, c.products.size());
    }
}

// Entries may overlap: a chain of distinct offsets still ends after as many entries as the buffer holds apart.
TEST_F(AtapiDiscoveryTest, ChainOfOverlappingEntriesEndsAfterTheBuffersWorth) {
    std::vector<uint8_t> buffer(kInquiryBufferSize, 0);
    buffer[kInquiryNumberOfBuses] = 1;
    writeLe32(buffer.data(), inquiryBusOffsetAt(0), 16);
    for (DWORD at = 16; at + kInquiryEntrySize <= kInquiryBufferSize; at += 16) {
        buffer[at + kEntryTargetId] = 9;
        writeLe32(buffer.data(), at + kEntryNextInquiryDataOffset, at + 16);
    }
    InquiryChain chain;
    unsigned entries = 0;
    for (const BYTE* e = firstInquiryEntry(&chain, buffer.data(), 0); e != nullptr; e = nextInquiryEntry(&chain)) {
        EXPECT_LE(e + kInquiryEntrySize, buffer.data() + buffer.size());
        ++entries;
    }
    EXPECT_EQ(entries, kInquiryBufferSize / kInquiryEntrySize);
    EXPECT_EQ(findInquiryEntry(buffer.data(), 0, 9, 1), nullptr);
    EXPECT_EQ(findInquiryEntry(buffer.data(), 0, 9, 0), buffer.data() + 16);
}

std::filesystem::path inquiryFixtures() {
    std::string file = __FILE__;
    return std::filesystem::path(file.substr(0, file.rfind("/tests/system/"))) / ".." / "shared" / "fixtures" /
           "inquiry";
}

std::vector<uint8_t> fixture(const std::string& name) {
    std::ifstream in(inquiryFixtures() / name, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bytes;
    std::string what;
    EXPECT_TRUE(in.good() || in.eof()) << name;
    EXPECT_TRUE(simParseHexText(text, &bytes, &what)) << name << ": " << what;
    return bytes;
}

// Standard INQUIRY replies of real devices: a DVD/BD writer, a RAID volume and a USB bridge.
TEST_F(AtapiDiscoveryTest, RealInquiryReplies) {
    if (!std::filesystem::exists(inquiryFixtures()))
        GTEST_SKIP() << inquiryFixtures().string() << " is absent: the real INQUIRY replies are not tested";
    auto real = [](BYTE target, std::vector<uint8_t> inquiry) {
        SimInquiryEntry e;
        e.targetId = target;
        e.claimed = true;
        e.inquiry = std::move(inquiry);
        return e;
    };
    std::vector<uint8_t> bridge = fixture("cypress_IC35L030AVVN07.hex");
    ASSERT_GE(bridge.size(), kStandardInquiryLength);
    std::vector<uint8_t> removableBridge = bridge;
    removableBridge[kEntryRemovable - kEntryInquiryData] |= kRemovableBit;  // the test sets the removable bit
    port(0, "Atapi", oneBus({real(0, fixture("TSSTcorp_SE-506CB.hex")), real(1, fixture("DELL_PERC5i.hex"))}));
    port(1, "Atapi", oneBus({real(0, bridge), real(1, removableBridge)}));
    EXPECT_EQ(discover(), 0u);
    std::vector<AtapiDevicePublished> found = devices();
    ASSERT_EQ(found.size(), 2u);  // the RAID volume and the bridge as it answers are fixed disks

    EXPECT_STREQ(found[0].model, "TSSTcorp BDDVDW SE-506CB ");
    EXPECT_STREQ(found[0].revision, "TS01");
    EXPECT_EQ(found[0].deviceType, 7);
    EXPECT_EQ(found[0].deviceSubtype, 1);
    EXPECT_EQ(found[0].channel, 2);
    EXPECT_EQ(found[0].devicePosition, 2);
    ASSERT_EQ(validSlots(), std::vector<unsigned>{0});
    EXPECT_STREQ(dataSet.identificationSlots[0].published.model, "TSSTcorp BDDVDW SE-506CB ");
    EXPECT_STREQ(dataSet.identificationSlots[0].published.revision, "TS01");

    // The bridge's revision field begins with a 0 byte: the revision is empty.
    EXPECT_STREQ(found[1].model, "IC35L030 AVVN07-0        ");
    EXPECT_STREQ(found[1].revision, "");
    EXPECT_EQ(found[1].deviceType, 2);
    EXPECT_EQ(found[1].deviceSubtype, 3);
    EXPECT_EQ(found[1].channel, 3);
    EXPECT_EQ(found[1].devicePosition, 3);
}

// The placeholder of an XIDE RAID driver identifies the controller through a handle on its own address, opened
// and closed around the identification; a controllerHandle the controller holds stays.
TEST_F(AtapiDiscoveryTest, PlaceholderOpensItsAddressAroundTheIdentification) {
    struct PlaceholderCase {
        const char* name;
        SimInquiryEntry device;
        bool used;
        size_t records;
    };
    SimInquiryEntry otherProduct = entry(2, 0, kPeripheralUnknown, false, "  RAID  ", " DummyDevice   X");
    SimInquiryEntry otherType = entry(2, 0, 0x1E, false, "  RAID  ", " DummyDevice    ");
    SimInquiryEntry shiftedVendor = entry(2, 0, kPeripheralUnknown, false, "RAID    ", " DummyDevice    ");
    const PlaceholderCase cases[] = {
        {"at target 2", placeholder(2, 0), true, 0},
        {"at logical unit 1", placeholder(0, 1), true, 0},
        {"at target 0, logical unit 0: a device", placeholder(0, 0), false, 1},
        {"another product", otherProduct, false, 0},
        {"another device type", otherType, false, 0},
        {"another vendor text", shiftedVendor, false, 0},
    };
    for (bool keptHandle : {false, true}) {
        for (const PlaceholderCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (keptHandle ? ", controller holding a handle" : ""));
            reset();
            machine.version = 0x0A280105;  // Windows 5.1: no bus-type probe opens the port
            port(0, "MegaIDE", oneBus({c.device}));
            SimPhysicalDriveDescription drive;
            drive.port = 0;
            simAddPhysicalDrive(machine, 0, drive);
            enumerate();
            ControllerRecord* controller = dataSet.controllers;
            ASSERT_NE(controller, nullptr);
            ASSERT_EQ(controller->kind, kKindXideRaid);
            DeviceHandle* kept = nullptr;
            if (keptHandle) {
                ASSERT_EQ(openPhysicalDrive(0, &kept), 0u);
                controller->controllerHandle = kept;
            }
            unsigned opensBefore = count(machine.opens, 0), closesBefore = count(machine.closes, 0);
            EXPECT_EQ(discoverAtapiDevices(&dataSet), 0u);
            EXPECT_EQ(count(machine.opens, 0) - opensBefore, c.used ? 2u : 1u);
            EXPECT_EQ(count(machine.closes, 0) - closesBefore, c.used ? 2u : 1u);
            EXPECT_EQ(simOpenHandles(simScsiPortPath(0)), 0u);
            EXPECT_EQ(controller->controllerHandle, kept);
            EXPECT_EQ(simOpenHandles("\\\\.\\PhysicalDrive0"), keptHandle ? 1u : 0u);
            EXPECT_EQ(devices().size(), c.records);
            EXPECT_TRUE(validSlots().empty());
        }
    }
}

}  // namespace

namespace {

std::string machinesDirectory() {
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/tests/system/")) + "/tests/machines/";
}

// Every value of the published data set, by key and name.
std::map<std::string, std::vector<BYTE>> publishedValues() {
    std::map<std::string, std::vector<BYTE>> all;
    for (const char* key : {"", "\\Device", "\\Controller", "\\AtaDisk", "\\AtapiDevice", "\\LogicalDrive"}) {
        std::string path = std::string("SYSTEM\\VelmarStorage\\Ide") + key;
        for (const std::string& name : valueNames(path.c_str()))
            all[path + "\\" + name] = readValue(path.c_str(), name.c_str());
    }
    return all;
}

class InquiryMachineTest : public HostConfigTest {
protected:
    void SetUp() override { HostConfigTest::SetUp(); }
    // Starts the sub-service on the machine file and returns what it published.
    std::map<std::string, std::vector<BYTE>> startOn(const std::string& file) {
        std::string error;
        loaded = simLoadMachineFile(machinesDirectory() + file, error);
        EXPECT_NE(loaded, nullptr) << error;
        if (loaded == nullptr) return {};
        EXPECT_EQ(simInstallMachine(loaded.get()), 0u);
        // A start while a worker runs stops that worker first; the key tree is reset by every start.
        EXPECT_EQ(SubServiceControl(kControlStart, &hostKey), 0u);
        std::map<std::string, std::vector<BYTE>> values = publishedValues();
        // diskIndex comes from the process-wide counter, which no start-up resets.
        for (auto& [name, bytes] : values)
            if (name.find("\\AtaDisk\\") != std::string::npos && bytes.size() > 1) bytes[1] = 0;
        return values;
    }
    std::unique_ptr<SimMachine> loaded;
};

// The primary channel's driver returns a reply whose first bus's chain points past the buffer after its DVD-ROM
// and whose second bus's chain loops back to its ZIP drive; the same machine with well-formed inquiry data
// publishes the same bytes.
TEST_F(InquiryMachineTest, BrokenChainsPublishWhatAWellFormedReplyDoes) {
    std::map<std::string, std::vector<BYTE>> good = startOn("inquiry-well-formed.json");
    std::map<std::string, std::vector<BYTE>> broken = startOn("inquiry-broken-chains.json");
    EXPECT_EQ(broken, good);
    EXPECT_EQ(broken.count("SYSTEM\\VelmarStorage\\Ide\\AtapiDevice\\AtapiDevice2"), 1u);
    EXPECT_EQ(broken.count("SYSTEM\\VelmarStorage\\Ide\\AtapiDevice\\AtapiDevice3"), 0u);
    EXPECT_EQ(broken.count("SYSTEM\\VelmarStorage\\Ide\\Device\\Identification1"), 1u);
    EXPECT_EQ(broken.count("SYSTEM\\VelmarStorage\\Ide\\AtaDisk\\AtaDisk000"), 1u);
}

}  // namespace

namespace {

// A controller with nothing but a CD-ROM is kept and published; its empty neighbour is pruned. Without a disk no
// worker is started.
TEST_F(InquiryMachineTest, ControllerWithOnlyAnAtapiDeviceIsKept) {
    simAddPort(machine, 0, "rkv64xx");
    simAddScsiPort(machine, 0, SimScsiPortDescription{});
    simAddPort(machine, 1, "Atapi");
    SimScsiPortDescription withCdrom;
    withCdrom.inquiry = oneBus({entry(0, 0, kPeripheralCdrom)});
    simAddScsiPort(machine, 1, withCdrom);
    ASSERT_EQ(simInstallMachine(&machine), 0u);
    ASSERT_EQ(SubServiceControl(kControlStart, &hostKey), 0u);
    std::map<std::string, std::vector<BYTE>> values = publishedValues();
    const std::string ide = "SYSTEM\\VelmarStorage\\Ide\\";
    ASSERT_EQ(values.count(ide + "Controller\\Controller000"), 1u);
    EXPECT_EQ(values.count(ide + "Controller\\Controller001"), 0u);
    EXPECT_EQ(values[ide + "Controller\\Controller000"][0], 1) << "controller 1; controller 0 had nothing";
    ASSERT_EQ(values.count(ide + "AtapiDevice\\AtapiDevice0"), 1u);
    EXPECT_EQ(values[ide + "AtapiDevice\\AtapiDevice0"][0], 1);
    ASSERT_EQ(values.count(ide + "Device\\Identification0"), 1u);
    EXPECT_EQ(values[ide + "Device\\Identification0"][0], 0) << "slot 0: primary channel, target 0";
}

}  // namespace

namespace {

// The RAID BIOS of an XIDE controller at the last address the option ROM scan reads, so that every scan reads all
// 96 windows and finds the version.
void layRaidBios(SimMachine& machine, const std::string& version) {
    constexpr uint32_t kAreaStart = 0xC0000, kLastRom = 0xEF800;
    std::vector<uint8_t> area(0x40000, 0);
    uint8_t* rom = area.data() + (kLastRom - kAreaStart);
    rom[0] = 0x55;
    rom[1] = 0xAA;
    rom[2] = 64;  // 32 KiB
    std::memcpy(rom + 6, "MegaRAID", 8);
    std::string text = "IDE RAID BIOS Version " + version;
    std::memcpy(rom + 0x100, text.data(), text.size());
    machine.physicalMemory[kAreaStart] = std::move(area);
}

unsigned romReads(SimMachine& machine) {
    std::lock_guard<std::mutex> guard(machine.countsLock);
    unsigned reads = 0;
    for (const auto& [address, n] : machine.physicalMemoryReads) reads += n;
    return reads;
}

// The placeholder's address carries the controller information request; a controller whose disk discovery opened
// its first physical drive is identified again through the placeholder and keeps that drive's handle.
TEST_F(AtapiDiscoveryTest, PlaceholderIdentifiesTheXideController) {
    struct XideCase {
        const char* name;
        bool physicalDrive;
        BYTE path, target, lun;
    };
    const XideCase cases[] = {
        {"placeholder alone, at target 2", false, 0, 2, 0},
        {"placeholder alone, at logical unit 1 of path 1", false, 1, 0, 1},
        {"controller holding its first physical drive", true, 0, 2, 0},
    };
    for (const XideCase& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        machine.version = 0x0A280105;  // Windows 5.1: no bus-type probe
        SimInquiryEntry dummy = placeholder(c.target, c.lun);
        dummy.pathId = c.path;
        port(0, "MegaIDE", oneBus({dummy}));
        if (c.physicalDrive) {
            SimPhysicalDriveDescription drive;
            drive.port = 0;
            simAddPhysicalDrive(machine, 0, drive);
        }
        SimXideDescription xide;
        xide.info = {true, 2, 3, 1, 0x00E81D5Au};  // CSB-6
        auto driver = simAddXideDriver(machine, 0, xide);
        machine.pciSlots[(2u << 16) | (3u << 8) | 1u] = 9;
        layRaidBios(machine, "1.10");
        {
            std::lock_guard<std::mutex> guard(machine.countsLock);
            machine.physicalMemoryReads.clear();
        }
        enumerate();
        EXPECT_EQ(discoverAtaDisks(&dataSet), 0u);
        ControllerRecord* controller = dataSet.controllers;
        ASSERT_NE(controller, nullptr);
        DeviceHandle* kept = controller->controllerHandle;
        ASSERT_EQ(kept != nullptr, c.physicalDrive);
        EXPECT_EQ(romReads(machine), c.physicalDrive ? 96u : 0u);
        EXPECT_STREQ(controller->published.model,
                     c.physicalDrive ? "CSB-6 Ultra ATA-100 IDE RAID Controller" : "Unknown IDE Controller");

        // What the driver tells now can only come through the placeholder.
        driver->change([](SimXideDescription& d) { d.info.pciId = 0x007E1D5Au; });
        layRaidBios(machine, "2.40");
        driver->resetCounters();
        EXPECT_EQ(discoverAtapiDevices(&dataSet), 0u);

        EXPECT_STREQ(controller->published.model, "Integrated Ultra ATA-100 IDE RAID Controller");
        EXPECT_STREQ(controller->published.firmwareVersion, "2.40");
        EXPECT_EQ(controller->published.pciSlot, 9u);
        EXPECT_EQ(romReads(machine), (c.physicalDrive ? 96u : 0u) + 96u);
        SimXideCounters counters = driver->counters();
        EXPECT_EQ(counters.malformed, 0u);
        EXPECT_EQ(counters.functions[17], 1u);
        EXPECT_EQ(requests(simScsiPortPath(0), kIoctlScsiPassThroughDirect), 1u);
        const std::vector<uint8_t>& sent = counters.lastPassThrough[17];
        ASSERT_GE(sent.size(), 6u);
        EXPECT_EQ(sent[3], c.path);
        EXPECT_EQ(sent[4], c.target);
        EXPECT_EQ(sent[5], c.lun);
        EXPECT_EQ(controller->controllerHandle, kept);
        if (kept != nullptr) {
            EXPECT_EQ(kept->driveNumber, 0);
        }
        EXPECT_EQ(simOpenHandles(simScsiPortPath(0)), 0u);
        EXPECT_TRUE(devices().empty());
    }
}

}  // namespace
