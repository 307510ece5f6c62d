// The decoder that vlmide-sim and vlmide-dump share: the layouts against the published structs, each record type
// decoded from its bytes, and every value that must stay raw (wrong type, wrong size, a name the data set has not).
#include <gtest/gtest.h>

#include <set>

#include "dataset/code_words.h"
#include "dataset/dataset_decode.h"
#include "dataset/record_layouts.h"
#include "record_fixtures.h"
#include "views/dataset_text.h"

namespace {

TEST(RecordLayouts, FieldsTileEachRecordWithoutGapOrOverlap) {
    for (const RecordLayout& l : recordLayouts()) {
        unsigned next = 0;
        std::set<std::string> names;
        for (const FieldLayout& f : l.fields) {
            EXPECT_EQ(next, f.offset) << l.record << "." << f.name;
            EXPECT_TRUE(names.insert(f.name).second) << l.record << "." << f.name << " twice";
            next = f.offset + f.width;
            if (f.kind == FieldKind::Byte) {
                EXPECT_EQ(1u, f.width) << l.record << "." << f.name;
            }
            if (f.kind == FieldKind::Dword || f.kind == FieldKind::Constant) {
                EXPECT_EQ(4u, f.width) << l.record << "." << f.name;
            }
        }
        EXPECT_EQ(l.size, next) << l.record;
    }
}

TEST(RecordLayouts, ValueNamesFindTheirRecordAndRunningNumber) {
    struct Case {
        const char* subkey;
        const char* name;
        const char* record;  // null: not a value of the data set
        unsigned position;
    } cases[] = {
        {"", "MibStats", "MibStats", 0},
        {"", "mibstats", "MibStats", 0},
        {"", "SoftwareRevisions", "SoftwareRevisions", 0},
        {"AtaDisk", "AtaDisk000", "AtaDisk", 0},
        {"AtaDisk", "AtaDisk00A", "AtaDisk", 10},
        {"AtaDisk", "AtaDisk010", "AtaDisk", 16},
        {"AtaDisk", "AtaDisk1000", "AtaDisk", 0x1000},
        {"AtaDisk", "AtaDisk0A", nullptr, 0},  // fewer than three digits
        {"AtaDisk", "AtaDisk00G", nullptr, 0},
        {"AtaDisk", "AtaDisk", nullptr, 0},
        {"Controller", "AtaDisk000", nullptr, 0},  // a disk's name in another record's key
        {"AtapiDevice", "AtapiDeviceA", "AtapiDevice", 10},
        {"AtapiDevice", "AtapiDevice0", "AtapiDevice", 0},
        {"Device", "Identification1", "Identification", 1},
        {"Device", "Identification", nullptr, 0},
        {"LogicalDrive", "LogicalDrive007", "LogicalDrive", 7},
        {"Controller", "Controller001", "Controller", 1},
        {"", "Controller000", nullptr, 0},
    };
    for (const Case& c : cases) {
        unsigned position = 99;
        const RecordLayout* l = layoutForValue(c.subkey, c.name, &position);
        if (c.record == nullptr) {
            EXPECT_EQ(nullptr, l) << c.subkey << "\\" << c.name;
            continue;
        }
        ASSERT_NE(nullptr, l) << c.subkey << "\\" << c.name;
        EXPECT_STREQ(c.record, l->record) << c.name;
        EXPECT_EQ(c.position, position) << c.name;
    }
}

TEST(CodeWords, EachSetNamesItsCodesAndCallsOthersUnknown) {
    struct Case {
        CodeSet set;
        uint64_t value;
        const char* word;
        bool known;
    } cases[] = {
        {CodeSet::Condition, 2, "ok", true},
        {CodeSet::Condition, 3, "degraded", true},
        {CodeSet::Condition, 4, "failed", true},
        {CodeSet::Condition, 0, "not set", true},
        {CodeSet::Condition, 5, "unknown", false},
        {CodeSet::DiskStatus, 5, "worn out", true},
        {CodeSet::DiskStatus, 6, "unknown", false},
        {CodeSet::ControllerStatus, 3, "failed", true},
        {CodeSet::ControllerStatus, 4, "unknown", false},
        {CodeSet::DriveStatus, 4, "rebuilding", true},
        {CodeSet::DriveStatus, 6, "unknown", false},
        {CodeSet::RaidLevel, 4, "RAID 10", true},
        {CodeSet::RaidLevel, 7, "volume", true},
        {CodeSet::RaidLevel, 8, "unknown", false},
        {CodeSet::TransferMode, 2, "PIO 0", true},
        {CodeSet::TransferMode, 9, "multiword DMA 2", true},
        {CodeSet::TransferMode, 15, "Ultra DMA 5", true},
        {CodeSet::TransferMode, 16, "unknown", false},
        {CodeSet::SataSpeed, 2, "1.5 Gb/s", true},
        {CodeSet::SataSpeed, 3, "3.0 Gb/s", true},
        {CodeSet::SataSpeed, 4, "unknown", false},
        {CodeSet::MediaType, 3, "non-rotating", true},
        {CodeSet::WearStatus, 6, "worn out", true},
        {CodeSet::WearStatus, 7, "unknown", false},
        {CodeSet::YesNo, 1, "no", true},
        {CodeSet::Membership, 3, "no", true},
        {CodeSet::Membership, 1, "unknown", false},
        {CodeSet::AtapiDeviceType, 7, "CD-ROM", true},
        {CodeSet::AtapiDeviceType, 33, "unknown type", true},
        {CodeSet::AtapiDeviceType, 34, "unknown", false},
        {CodeSet::Unknown32, 0xFFFFFFFFu, "unknown", true},
        {CodeSet::Unknown32, 12, "", true},
        {CodeSet::DiskNone, 255, "none", true},
        {CodeSet::DiskNone, 3, "", true},
    };
    for (const Case& c : cases) {
        CodeWord w = codeWord(c.set, c.value);
        EXPECT_EQ(c.word, w.word) << codeSetName(c.set) << " " << c.value;
        EXPECT_EQ(c.known, w.known) << codeSetName(c.set) << " " << c.value;
    }
}

TEST(DecodeValue, AtaDiskFieldsComeOutUnderTheirLayoutNames) {
    DecodedValue v = decodeValue("AtaDisk", "AtaDisk003", REG_BINARY, recordBytes(sampleDisk()));
    ASSERT_TRUE(v.decoded()) << v.problem;
    EXPECT_EQ(3u, v.position);
    EXPECT_EQ(2u, v.number("controllerIndex"));
    EXPECT_EQ(7u, v.number("diskIndex"));
    EXPECT_EQ("VELMAR SSD 240", v.text("model"));
    EXPECT_EQ("S3R14L", v.text("serialNumber"));
    EXPECT_EQ(228936u, v.number("capacityMB"));
    EXPECT_EQ(20000u, v.number("powerOnHours"));
    EXPECT_EQ(9612u, v.number("wearUsed"));
    EXPECT_EQ(11u, v.number("wearCountdown"));
    EXPECT_EQ("3.0 Gb/s", v.field("sataSpeed")->word.word);
    EXPECT_EQ("Ultra DMA 5", v.field("transferMode")->word.word);
    EXPECT_EQ("degraded", v.field("condition")->word.word);
    EXPECT_EQ("3 degraded", fieldCell(*v.field("condition")));
    EXPECT_EQ("unknown", fieldCell(*v.field("remainingHours")));
    EXPECT_EQ("20000", fieldCell(*v.field("powerOnHours")));
    EXPECT_EQ(4u, v.number("wearStatusCopy"));
}

TEST(DecodeValue, ControllerIdentificationAtapiAndLogicalDrive) {
    DecodedValue c = decodeValue("Controller", "Controller000", REG_BINARY, recordBytes(sampleController()));
    ASSERT_TRUE(c.decoded());
    EXPECT_EQ("QX 6-Port SATA RAID Controller", c.text("model"));
    EXPECT_EQ("5.2.7.1", c.text("firmwareVersion"));
    EXPECT_EQ(6u, c.number("pciSlot"));
    EXPECT_EQ("QX0042", c.text("serialNumber"));

    IdentificationPublished id{};
    id.slotNumber = 3;
    setText(id.model, "VELMAR DVD-ROM");
    setText(id.revision, "1.02");
    id.constant76 = id.constant120 = id.constant124 = id.constant128 = 1;
    id.deviceType = 7;
    id.deviceSubtype = 1;
    DecodedValue i = decodeValue("Device", "Identification0", REG_BINARY, recordBytes(id));
    ASSERT_TRUE(i.decoded());
    EXPECT_EQ(3u, i.number("slotNumber"));
    EXPECT_EQ("1.02", i.text("revision"));
    EXPECT_EQ("CD-ROM", i.field("deviceType")->word.word);
    for (const DecodedField& f : i.fields) EXPECT_TRUE(f.holds) << f.layout->name;
    id.constant124 = 2;
    id.reserved80[5] = 9;
    i = decodeValue("Device", "Identification0", REG_BINARY, recordBytes(id));
    EXPECT_FALSE(i.field("constant124")->holds);
    EXPECT_FALSE(i.field("reserved80")->holds);
    EXPECT_TRUE(i.field("constant128")->holds);

    AtapiDevicePublished a{};
    a.deviceIndex = 1;
    setText(a.model, "VELMAR DVD-ROM");
    a.deviceType = 9;
    a.deviceSubtype = 3;
    a.channel = 3;
    a.devicePosition = 2;
    DecodedValue av = decodeValue("AtapiDevice", "AtapiDevice1", REG_BINARY, recordBytes(a));
    ASSERT_TRUE(av.decoded());
    EXPECT_EQ("optical memory", av.field("deviceType")->word.word);
    EXPECT_EQ("secondary", av.field("channel")->word.word);
    EXPECT_EQ("target 0", av.field("devicePosition")->word.word);

    DecodedValue l = decodeValue("LogicalDrive", "LogicalDrive000", REG_BINARY, recordBytes(sampleDrive()));
    ASSERT_TRUE(l.decoded());
    EXPECT_EQ("RAID 1", l.field("raidLevel")->word.word);
    EXPECT_EQ("rebuilding", l.field("status")->word.word);
    EXPECT_EQ((std::vector<unsigned>{7, 9}), l.field("memberSet")->members);
    EXPECT_TRUE(l.field("spareSet")->members.empty());
    EXPECT_EQ(64u, l.number("stripeSize"));
}

TEST(DecodeValue, ValuesThatCannotBeDecodedStayRawWithTheirReason) {
    std::vector<uint8_t> disk = recordBytes(sampleDisk());
    struct Case {
        const char* subkey;
        const char* name;
        DWORD type;
        size_t size;
        const char* problem;
    } cases[] = {
        {"AtaDisk", "AtaDisk000", REG_BINARY, 120, "120 bytes, where AtaDisk values have 121"},
        {"AtaDisk", "AtaDisk000", REG_BINARY, 122, "122 bytes, where AtaDisk values have 121"},
        {"AtaDisk", "AtaDisk000", REG_BINARY, 0, "0 bytes, where AtaDisk values have 121"},
        {"AtaDisk", "AtaDisk000", REG_SZ, 121, "REG_SZ, where AtaDisk values are REG_BINARY"},
        {"", "MibStats", REG_DWORD, 4, "REG_DWORD, where MibStats values are REG_BINARY"},
        {"", "MibStats", REG_BINARY, 5, "5 bytes, where MibStats values have 6"},
        {"AtaDisk", "Disk000", REG_BINARY, 121, "not a value of the data set"},
    };
    for (const Case& c : cases) {
        // Exactly the value's bytes: a decoder that read a field past them would read past the vector.
        std::vector<uint8_t> data(disk.begin(), disk.begin() + std::min(c.size, disk.size()));
        data.resize(c.size, 0xEE);
        DecodedValue v = decodeValue(c.subkey, c.name, c.type, data);
        EXPECT_FALSE(v.decoded()) << c.name << " " << c.size;
        EXPECT_EQ(c.problem, v.problem);
        EXPECT_TRUE(v.fields.empty());
        EXPECT_EQ(data, v.data);
    }
}

TEST(DecodeValue, TextsAndSetsThatOverrunTheirFieldStayInsideIt) {
    AtaDiskPublished d = sampleDisk();
    std::memset(d.model, 'M', sizeof d.model);  // no terminator: the next field follows at once
    DecodedValue v = decodeValue("AtaDisk", "AtaDisk000", REG_BINARY, recordBytes(d));
    ASSERT_TRUE(v.decoded());
    EXPECT_FALSE(v.field("model")->terminated);
    EXPECT_EQ(std::string(41, 'M'), v.text("model"));
    EXPECT_EQ("FW01", v.text("firmwareRevision"));
    EXPECT_EQ(std::string(41, 'M') + " (no terminator)", fieldCell(*v.field("model")));

    LogicalDrivePublished l = sampleDrive();
    l.spareSet[0] = 200;  // a count beyond the 8 the set holds
    for (int i = 1; i < 9; ++i) l.spareSet[i] = static_cast<BYTE>(i);
    DecodedValue lv = decodeValue("LogicalDrive", "LogicalDrive000", REG_BINARY, recordBytes(l));
    ASSERT_TRUE(lv.decoded());
    EXPECT_FALSE(lv.field("spareSet")->holds);
    EXPECT_EQ(200u, lv.field("spareSet")->count);
    EXPECT_EQ((std::vector<unsigned>{1, 2, 3, 4, 5, 6, 7, 8}), lv.field("spareSet")->members);
}

TEST(DecodeDataSet, KeysOutsideTheDataSetAndMissingKeysAreNamed) {
    std::vector<RegistryKeyCopy> keys = {
        {"SYSTEM\\VelmarStorage\\Ide", true, true, {{"MibStats", REG_BINARY, {14, 2, 60, 0, 0, 0}}}},
        {"SYSTEM\\VelmarStorage\\Ide\\AtaDisk", true, true, {{"AtaDisk000", REG_BINARY, recordBytes(sampleDisk())}}},
        {"SYSTEM\\VelmarStorage\\Ide\\Extra", false, true, {}},
    };
    DecodedDataSet set = decodeDataSet(0, keys);
    EXPECT_EQ((std::vector<std::string>{"Device", "Controller", "AtapiDevice", "LogicalDrive"}), set.missingKeys);
    ASSERT_EQ(3u, set.keys.size());
    EXPECT_TRUE(set.keys[1].known);
    EXPECT_FALSE(set.keys[2].known);
    EXPECT_EQ(1u, set.records(RecordType::AtaDisk).size());
    EXPECT_EQ(1u, set.records(RecordType::Header).size());
    EXPECT_TRUE(set.undecoded().empty());

    DecodedDataSet absent = decodeDataSet(ERROR_FILE_NOT_FOUND, {});
    EXPECT_TRUE(absent.keys.empty());
    EXPECT_TRUE(absent.missingKeys.empty());
}

TEST(TextForPeople, AnsiBytesAreEscapedForTerminalsAndWidenedForUtf8) {
    EXPECT_EQ("A\\x01B\\\\C\\xE9", printableText(std::string("A\x01"
                                                             "B\\C\xE9")));
    EXPECT_EQ("caf\xC3\xA9", latin1ToUtf8("caf\xE9"));
    EXPECT_EQ("plain", latin1ToUtf8("plain"));
}

}  // namespace
