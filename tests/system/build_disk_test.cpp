// The disk record that buildDisk makes of an IDENTIFY reply: transfer mode, speed, media type, channel, position,
// capacity, names; and the same rules held against real drives' replies as an independent decoder read them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dataset/record_lists.h"
#include "device/identify_layout.h"
#include "discovery/build_disk.h"
#include "discovery/disk_name.h"
#include "system_fixture.h"

namespace {

// A 512-byte reply built up word by word. Words are stored low byte first, the setters chain by
// returning the same object, and a word nobody sets stays zero, so a test states just the words
// its rule reads. The index is not checked: w must stay below 256.
struct Identify {
    BYTE bytes[512] = {};
    Identify& word(unsigned w, WORD value) {
        bytes[2 * w] = BYTE(value);
        bytes[2 * w + 1] = BYTE(value >> 8);
        return *this;
    }
    // Low word first: a count of 0x0FFFFFFF at word 60 puts 0xFFFF in word 60 and 0x0FFF in word
    // 61.
    Identify& dword(unsigned w, DWORD value) { return word(w, WORD(value)).word(w + 1, WORD(value >> 16)); }
    Identify& qword(unsigned w, unsigned long long value) {
        return dword(w, DWORD(value)).dword(w + 2, DWORD(value >> 32));
    }
    // Characters in device order: the first of each pair in the word's high byte.
    Identify& text(unsigned w, const char* chars, unsigned length) {
        // Pads with spaces, as a drive does, and cuts a longer text to the field's length.
        std::string padded(chars);
        padded.resize(length, ' ');
        // "FW" becomes the word 0x4657, which lands in the buffer as 'W', 'F'; the code under test
        // has to swap the pair back. The BYTE casts keep a character above 0x7F from
        // sign-extending into the other half of the word.
        for (unsigned i = 0; i < length; i += 2) word(w + i / 2, WORD(BYTE(padded[i]) << 8 | BYTE(padded[i + 1])));
        return *this;
    }
};

// Where the disk sits. The defaults put target 0 on the primary port of a standard IDE controller,
// so a case changes just the fields it is about.
struct Target {
    DWORD kind = kKindStandardIde;
    BYTE primary = 0;
    BYTE secondary = 1;
    BYTE port = 0;
    BYTE deviceIndex = 0;
    BYTE driveNumber = 0;
    BYTE phy = 0;
    BYTE diskIndex = 0;
};

// Runs describeDisk on zeroed records filled from the reply and the target. The device index goes
// into both the SCSI address and the handle, so one field of Target serves every controller kind.
// diskIndex has to be set before the call, because a serial disk's position is computed from it.
AtaDiskPublished describe(const Identify& id, const Target& t) {
    ControllerRecord controller{};
    controller.kind = t.kind;
    controller.primaryPort = t.primary;
    controller.secondaryPort = t.secondary;
    DeviceHandle handle{};
    handle.kind = t.kind;
    handle.scsiAddress.PortNumber = t.port;
    handle.scsiAddress.TargetId = t.deviceIndex;
    handle.deviceIndex = t.deviceIndex;
    handle.driveNumber = t.driveNumber;
    handle.phyIndex = t.phy;
    AtaDiskRecord disk{};
    disk.published.diskIndex = t.diskIndex;
    describeDisk(&disk, id.bytes, &handle, &controller);
    return disk.published;
}

// Bit 2 of word 53, which declares word 88 valid; without it the Ultra DMA word is ignored.
constexpr WORD kValid88 = 0x0004;

// The words that decide the transfer mode, and the code expected: 1 is other, PIO 0 is 2,
// multiword DMA starts at 7 and Ultra DMA at 10.
struct ModeCase {
    const char* name;
    WORD w51, w53, w63, w64, w76, w88;
    BYTE transferMode;
};

// Ultra DMA (word 88) is tried first, then multiword DMA (word 63), then PIO (words 51 and 64).
// The high byte holds the selected mode as one bit, the low byte the supported ones: 0x203F
// selects bit 5, so 10 + 5 = 15. A word with an empty half passes to the next rule, while two
// selected bits end the search at 1. Such rows also fill the later words, so a wrong fall-through
// gives a different code: 0x033F would become 9 through word 63.
TEST(BuildDiskRules, TransferMode) {
    const ModeCase cases[] = {
        {"Ultra DMA 0", 0, kValid88, 0, 0, 0, 0x0101, 10},
        {"Ultra DMA 1", 0, kValid88, 0, 0, 0, 0x0203, 11},
        {"Ultra DMA 2", 0, kValid88, 0, 0, 0, 0x0407, 12},
        {"Ultra DMA 3", 0, kValid88, 0, 0, 0, 0x080F, 13},
        {"Ultra DMA 4", 0, kValid88, 0, 0, 0, 0x101F, 14},
        {"Ultra DMA 5", 0, kValid88, 0, 0, 0, 0x203F, 15},
        {"Ultra DMA 6 has no code", 0x0200, kValid88, 0x0407, 0x03, 0, 0x407F, 1},
        {"two selected Ultra DMA bits: other, no later rule", 0x0200, kValid88, 0x0407, 0x03, 0, 0x033F, 1},
        {"Ultra DMA selected but none supported: next rule", 0, kValid88, 0x0407, 0, 0, 0x2000, 9},
        {"word 88 not valid: multiword DMA 2", 0, 0, 0x0407, 0, 0, 0x203F, 9},
        {"multiword DMA 0", 0, 0, 0x0101, 0, 0, 0, 7},
        {"multiword DMA 1", 0, 0, 0x0203, 0, 0, 0, 8},
        {"two selected multiword bits: other", 0x0200, 0, 0x0307, 0x03, 0, 0, 1},
        {"multiword DMA with nothing selected: PIO 1", 0x0200, 0, 0x0007, 0x03, 0, 0, 3},
        {"multiword DMA selected but none supported: PIO", 0x0200, 0, 0x0400, 0x03, 0, 0, 3},
        {"PIO 0", 0x0100, 0, 0, 0x01, 0, 0, 2},
        {"PIO 4", 0x1000, 0, 0, 0x03, 0, 0, 6},
        {"PIO mask of two bits", 0x0300, 0, 0, 0x03, 0, 0, 1},
        {"PIO without advanced modes", 0x0200, 0, 0, 0, 0, 0, 1},
        {"nothing reported", 0, 0, 0, 0, 0, 0, 1},
        {"a serial disk keeps other", 0x0200, kValid88, 0x0407, 0x03, 0x0106, 0x203F, 1},
    };
    for (const ModeCase& c : cases) {
        Identify id;
        id.word(51, c.w51).word(53, c.w53).word(63, c.w63).word(64, c.w64).word(76, c.w76).word(88, c.w88);
        EXPECT_EQ(describe(id, {}).transferMode, c.transferMode) << c.name;
    }
}

// Expected codes: interface 2 is parallel and 3 serial; speed 1 is none, 2 is 1.5 Gb/s and 3 is
// 3.0 Gb/s or more; media 0 is parallel, 1 unknown, 2 rotating and 3 solid state.
struct LinkCase {
    const char* name;
    DWORD kind;
    WORD w76;
    WORD w217;
    BYTE interfaceType, sataSpeed, mediaType;
};

// Word 76 means serial when it is nonzero with bit 0 clear; behind a CSMI controller the disk is
// serial whatever the word says. Bit 2 then gives speed 3, so 0x000E, which also has the 6.0 bit,
// stays at 3. Word 217 counts for serial disks alone: 0 gives media 1, 1 gives 3, other values 2.
// The parallel rows with 1 in word 217 still expect media 0.
TEST(BuildDiskRules, SerialOrParallelSpeedAndMedia) {
    const LinkCase cases[] = {
        {"0x0106: serial at 3.0 Gb/s", kKindStandardIde, 0x0106, 0, 3, 3, 1},
        {"1.5 Gb/s only", kKindStoragePort, 0x0002, 0, 3, 2, 1},
        {"6.0 Gb/s with the lower speeds", kKindStoragePort, 0x000E, 7200, 3, 3, 2},
        {"bit 0 set: parallel", kKindStandardIde, 0x0107, 0, 2, 1, 0},
        {"0xFFFF: parallel", kKindStandardIde, 0xFFFF, 1, 2, 1, 0},
        {"0x0000: parallel", kKindAta100, 0x0000, 1, 2, 1, 0},
        {"0x0000 behind a CSMI controller: serial at 1.5 Gb/s", kKindCsmiRaid, 0x0000, 0, 3, 2, 1},
        {"0xFFFF behind a CSMI controller: serial, bit 2 decides", kKindCsmiRaid, 0xFFFF, 1, 3, 3, 3},
        {"solid state", kKindStandardIde, 0x0106, 1, 3, 3, 3},
        {"a rotation rate", kKindStandardIde, 0x0106, 5400, 3, 3, 2},
        {"a reserved rotation value", kKindStandardIde, 0x0106, 0x0002, 3, 3, 2},
    };
    for (const LinkCase& c : cases) {
        Identify id;
        id.word(76, c.w76).word(217, c.w217);
        Target t;
        t.kind = c.kind;
        AtaDiskPublished p = describe(id, t);
        EXPECT_EQ(p.interfaceType, c.interfaceType) << c.name;
        EXPECT_EQ(p.sataSpeed, c.sataSpeed) << c.name;
        EXPECT_EQ(p.mediaType, c.mediaType) << c.name;
    }
}

// Channel 2 is primary, 3 secondary, 4 serial and 1 neither port. An empty osName means the
// controller kind gets no disk name.
struct PlaceCase {
    const char* name;
    WORD w76;
    Target target;
    BYTE channel, position;
    const char* osName;
};

// A parallel disk's position is 2 plus its target. For XIDE the device index picks both: device 2
// is channel 3, position 2. A serial disk takes diskIndex + 4 in a byte, so 253 + 4 = 257 wraps to
// 1. A CSMI disk takes 21 + phy and ignores diskIndex, which is why the phy 2 row sets it to 9 and
// still expects 23.
TEST(BuildDiskRules, ChannelPositionAndName) {
    // Starts from the default target and applies one row's changes.
    auto t = [](std::function<void(Target&)> f) {
        Target x;
        f(x);
        return x;
    };
    const PlaceCase cases[] = {
        {"primary port, target 0", 0, t([](Target& x) { x.driveNumber = 3; }), 2, 2, "Disk 3"},
        {"primary port, target 1", 0, t([](Target& x) { x.deviceIndex = 1; }), 2, 3, "Disk 0"},
        {"secondary port, target 1", 0, t([](Target& x) { x.port = 1, x.deviceIndex = 1, x.driveNumber = 17; }), 3, 3,
         "Disk 17"},
        {"a port that is neither", 0, t([](Target& x) { x.port = 5, x.driveNumber = 254; }), 1, 2, "Disk 254"},
        {"a single-port adapter's parallel disk", 0,
         t([](Target& x) { x.kind = kKindStoragePort, x.secondary = 255, x.port = 0, x.deviceIndex = 1; }), 2, 3,
         "Disk 0"},
        {"XIDE device 2", 0, t([](Target& x) { x.kind = kKindXideRaid, x.deviceIndex = 2, x.driveNumber = 4; }), 3, 2,
         ""},
        {"XIDE device 1", 0, t([](Target& x) { x.kind = kKindXideRaid, x.deviceIndex = 1; }), 2, 3, ""},
        {"serial disk: diskIndex + 4", 0x0106, t([](Target& x) { x.diskIndex = 9, x.driveNumber = 2; }), 4, 13,
         "Disk 2"},
        {"serial disk: position wraps", 0x0106, t([](Target& x) { x.diskIndex = 253; }), 4, 1, "Disk 0"},
        {"CSMI phy 2", 0, t([](Target& x) { x.kind = kKindCsmiRaid, x.phy = 2, x.diskIndex = 9; }), 4, 23, ""},
        {"CSMI phy 0", 0x0106, t([](Target& x) { x.kind = kKindCsmiRaid; }), 4, 21, ""},
    };
    for (const PlaceCase& c : cases) {
        Identify id;
        id.word(76, c.w76);
        AtaDiskPublished p = describe(id, c.target);
        EXPECT_EQ(p.channel, c.channel) << c.name;
        EXPECT_EQ(p.devicePosition, c.position) << c.name;
        // strnlen bounds the read, so a name that fills its field without a terminator is still
        // compared within it.
        EXPECT_EQ(std::string(p.osDiskName, strnlen(p.osDiskName, sizeof p.osDiskName)), c.osName) << c.name;
    }
}

struct CapacityCase {
    const char* name;
    DWORD sectors28;
    unsigned long long sectors48;
    DWORD capacityMB;
};

// Capacity is sectors / 2048, rounded down. The 28-bit count in words 60 and 61 is used unless it
// stands at its cap, 0x0FFFFFFF; then words 100 to 103 replace it, even when they are zero. The
// result keeps 32 bits: (2^43 + 5 * 2^11) >> 11 is 2^32 + 5, published as 5.
TEST(BuildDiskRules, CapacityFrom28Or48BitCounts) {
    const CapacityCase cases[] = {
        {"28-bit count", 120060864, 0, 58623},
        {"28-bit count wins over a larger 48-bit one", 156368016, 976773168, 76351},
        {"one below the cap is still the 28-bit count", 0x0FFFFFFE, 976773168, 131071},
        {"capped: the 48-bit count", 0x0FFFFFFF, 976773168, 476940},
        {"capped, 48-bit count beyond 32 bits of mebibytes: low 32 bits", 0x0FFFFFFF, (1ull << 43) + (5ull << 11), 5},
        {"capped with an empty 48-bit count", 0x0FFFFFFF, 0, 0},
        {"fewer sectors than a mebibyte", 2047, 0, 0},
    };
    for (const CapacityCase& c : cases) {
        Identify id;
        id.dword(60, c.sectors28).qword(100, c.sectors48);
        EXPECT_EQ(DWORD(describe(id, {}).capacityMB), DWORD(c.capacityMB)) << c.name;
    }
}

TEST(BuildDiskRules, StringsComeFromTheirWords) {
    Identify id;
    // The serial number has spaces on both sides, and neither side may survive; the spaces inside
    // the model must.
    id.text(10, "  SN123", 20).text(23, "FW1", 8).text(27, "Velmar Disk 1000", 40);
    AtaDiskPublished p = describe(id, {});
    EXPECT_STREQ(p.serialNumber, "SN123");
    EXPECT_STREQ(p.firmwareRevision, "FW1");
    EXPECT_STREQ(p.model, "Velmar Disk 1000");
    EXPECT_EQ(p.model[40], 0);
}

// The sum is formed in 32 bits, not in the drive number's byte: 250 + 7 gives 257. The largest
// sum, 255 + 0xFFFFFF00 = 4294967295, does not fit and is cut to 11 characters plus the
// terminator.
TEST(FormatDiskName, DriveNumberPlusOffsetStaysInsideTheField) {
    DeviceHandle handle{};
    struct Case {
        BYTE drive;
        DWORD offset;
        const char* name;
    } cases[] = {{0, 0, "Disk 0"}, {254, 0, "Disk 254"}, {250, 7, "Disk 257"}, {255, 0xFFFFFF00u, "Disk 429496"}};
    for (const Case& c : cases) {
        handle.driveNumber = c.drive;
        // Four guard bytes follow the field; the fill of 'x' makes a write past its end visible.
        char text[kDiskNameSize + 4];
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(formatDiskName(&handle, c.offset, text), 0u);
        EXPECT_STREQ(text, c.name);
        EXPECT_EQ(text[kDiskNameSize], 'x') << "nothing written past the 12 bytes";
    }
    char untouched[kDiskNameSize] = "keep";
    // A null handle is reported through the return value and leaves the buffer as it was.
    EXPECT_EQ(formatDiskName(nullptr, 0, untouched), 0xFFFFFFFFu);
    EXPECT_STREQ(untouched, "keep");
}

// Real replies ------------------------------------------------------------------------------------------------

std::string sharedFixtures() {
    // The fixtures live beside the repository, never in it: <repository>/../shared/fixtures.
    std::string file = __FILE__;
    // Relies on __FILE__ having forward slashes and a directory in front of tests.
    std::string repository = file.substr(0, file.rfind("/tests/system/"));
    return repository + "/../shared/fixtures/identify";
}

// Turns the decoder's mode name into the published code: "udma5" is 15, "mdma2" is 9. "udma6" has
// no code and gives 1, as does a name with neither prefix.
BYTE expectedTransferMode(const std::string& dma) {
    if (dma.rfind("udma", 0) == 0) {
        int mode = std::stoi(dma.substr(4));
        return mode <= 5 ? BYTE(10 + mode) : BYTE(1);
    }
    if (dma.rfind("mdma", 0) == 0) return BYTE(7 + std::stoi(dma.substr(4)));
    return 1;
}

TEST(BuildDiskRealReplies, AgreeWithHdparm) {
    const std::string directory = sharedFixtures();
    std::ifstream decodedFile(directory + "/decoded-by-hdparm.json");
    if (!decodedFile)
        GTEST_SKIP() << "no shared fixtures at " << directory << "; the real IDENTIFY replies are not checked";
    nlohmann::json decoded = nlohmann::json::parse(decodedFile);
    // An empty list would otherwise pass without checking a drive.
    ASSERT_GT(decoded.size(), 0u);
    unsigned serial = 0, parallel = 0;
    for (auto& [name, drive] : decoded.items()) {
        SCOPED_TRACE(name);
        std::ifstream binary(directory + "/" + drive["file"].get<std::string>(), std::ios::binary);
        ASSERT_TRUE(binary);
        Identify id;
        binary.read(reinterpret_cast<char*>(id.bytes), sizeof id.bytes);
        // A short file would leave zeros in the tail, and those read as valid words.
        ASSERT_EQ(binary.gcount(), 512);
        // The default target is not a CSMI controller, so word 76 alone decides between serial and
        // parallel here.
        AtaDiskPublished p = describe(id, {});

        EXPECT_EQ(std::string(p.model), drive["model"].get<std::string>());
        EXPECT_EQ(std::string(p.serialNumber), drive["serial"].get<std::string>());
        EXPECT_EQ(std::string(p.firmwareRevision), drive["firmware"].get<std::string>());
        unsigned long long sectors = drive["lba28_sectors"].get<unsigned long long>();
        // The same cap rule as in the capacity cases, applied to the decoder's counts.
        if (sectors == 0x0FFFFFFF) sectors = drive["lba48_sectors"].get<unsigned long long>();
        EXPECT_EQ(DWORD(p.capacityMB), DWORD(sectors >> 11));

        std::vector<std::string> speeds = drive["sata_speeds"].get<std::vector<std::string>>();
        if (speeds.empty()) {
            ++parallel;
            EXPECT_EQ(p.interfaceType, 2);
            EXPECT_EQ(p.transferMode, expectedTransferMode(drive["dma_selected"].get<std::string>()));
            EXPECT_EQ(p.mediaType, 0);
        } else {
            ++serial;
            EXPECT_EQ(p.interfaceType, 3);
            // A faster drive that lists 3.0Gb/s among its speeds is expected at 3 as well.
            bool gen2 = std::find(speeds.begin(), speeds.end(), "3.0Gb/s") != speeds.end();
            EXPECT_EQ(p.sataSpeed, gen2 ? 3 : 2);
            std::string rotation = drive["rotation"].get<std::string>();
            EXPECT_EQ(p.mediaType, rotation == "Solid" ? 3 : rotation == "-" ? 1 : 2) << rotation;
            EXPECT_EQ(p.transferMode, 1);
        }
    }
    // Both branches must have met at least one drive, or half of the rules went unchecked.
    EXPECT_GT(serial, 0u);
    EXPECT_GT(parallel, 0u);
}

}  // namespace
