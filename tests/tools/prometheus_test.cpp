// Metrics for the textfile collector: label values escaped as the format wants, unknown readings left out rather
// than written as numbers, and nothing but the failure flag when the read did not succeed.
#include <gtest/gtest.h>

#include "record_fixtures.h"
#include "views/prometheus_text.h"

namespace {

std::vector<RegistryKeyCopy> sampleKeys(const AtaDiskPublished& disk) {
    return {
        {"SYSTEM\\VelmarStorage\\Ide", true, true, {{"MibStats", REG_BINARY, {14, 3, 60, 0, 0, 0}}}},
        {"SYSTEM\\VelmarStorage\\Ide\\AtaDisk", true, true, {{"AtaDisk000", REG_BINARY, recordBytes(disk)}}},
        {"SYSTEM\\VelmarStorage\\Ide\\Controller",
         true,
         true,
         {{"Controller000", REG_BINARY, recordBytes(sampleController())}}},
        {"SYSTEM\\VelmarStorage\\Ide\\LogicalDrive",
         true,
         true,
         {{"LogicalDrive000", REG_BINARY, recordBytes(sampleDrive())},
          {"LogicalDrive001", REG_BINARY, std::vector<uint8_t>(20, 0)}}},
    };
}

bool hasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(Prometheus, LabelValuesEscapeBackslashQuoteAndLineFeed) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "plain"},         {"a\\b", "a\\\\b"}, {"say \"hi\"", "say \\\"hi\\\""}, {"two\nlines", "two\\nlines"},
        {"caf\xE9", "caf\xC3\xA9"}, {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.out, prometheusLabelValue(c.in)) << c.in;
}

TEST(Prometheus, EachDiskControllerAndDriveIsASeriesWithItsLabels) {
    AtaDiskPublished disk = sampleDisk();
    setText(disk.model, "VELMAR \"SSD\" 240\\X");
    std::string text = prometheusText(decodeDataSet(0, sampleKeys(disk)), true);
    EXPECT_TRUE(hasLine(text, "vlmide_read_success 1")) << text;
    EXPECT_TRUE(hasLine(text, "vlmide_overall_condition 3")) << text;
    // The description in the info series; health under the disk's identity alone.
    EXPECT_TRUE(hasLine(text,
                        "vlmide_disk_info{controller=\"2\",disk=\"7\",model=\"VELMAR \\\"SSD\\\" 240\\\\X\","
                        "serial=\"S3R14L\",firmware=\"FW01\"} 1"))
        << text;
    const std::string labels = "{controller=\"2\",disk=\"7\"}";
    EXPECT_TRUE(hasLine(text, "vlmide_disk_capacity_bytes" + labels + " 240056795136")) << text;
    EXPECT_TRUE(hasLine(text, "vlmide_poll_interval_seconds 60")) << text;
    EXPECT_TRUE(hasLine(text, "vlmide_disk_condition" + labels + " 3")) << text;
    EXPECT_TRUE(hasLine(text, "vlmide_disk_status" + labels + " 3")) << text;
    EXPECT_TRUE(hasLine(text, "vlmide_disk_smart_capable" + labels + " 1")) << text;
    EXPECT_TRUE(hasLine(text, "vlmide_disk_wear_status" + labels + " 4")) << text;
    EXPECT_TRUE(hasLine(text, "vlmide_disk_endurance_used_ratio" + labels + " 0.9612")) << text;
    EXPECT_TRUE(hasLine(text, "vlmide_disk_power_on_seconds" + labels + " 72000000")) << text;
    // remainingHours is 0xFFFFFFFF: unknown, so no series, and no family without series.
    EXPECT_EQ(std::string::npos, text.find("vlmide_disk_remaining_life_seconds")) << text;
    EXPECT_TRUE(hasLine(text,
                        "vlmide_controller_info{controller=\"2\",model=\"QX 6-Port SATA RAID Controller\","
                        "firmware=\"5.2.7.1\",serial=\"QX0042\"} 1"))
        << text;
    const std::string controller = "{controller=\"2\"}";
    EXPECT_TRUE(hasLine(text, "vlmide_controller_disks" + controller + " 1")) << text;
    EXPECT_TRUE(hasLine(text, "vlmide_controller_condition" + controller + " 3")) << text;
    EXPECT_TRUE(hasLine(text, "vlmide_controller_status" + controller + " 2")) << text;
    EXPECT_TRUE(hasLine(text, "vlmide_logical_drive_info{controller=\"2\",drive=\"1\",raid_level=\"RAID 1\"} 1"))
        << text;
    const std::string drive = "{controller=\"2\",drive=\"1\"}";
    EXPECT_TRUE(hasLine(text, "vlmide_logical_drive_status" + drive + " 4")) << text;
    EXPECT_TRUE(hasLine(text, "vlmide_logical_drive_condition" + drive + " 3")) << text;
    // The 20-byte LogicalDrive001 is counted, not turned into a drive.
    EXPECT_TRUE(hasLine(text, "vlmide_undecodable_values 1")) << text;
    EXPECT_TRUE(hasLine(text, "# TYPE vlmide_disk_condition gauge")) << text;
    EXPECT_EQ('\n', text.back());
}

TEST(Prometheus, UnknownReadingsAndUnsetMarksAreLeftOut) {
    AtaDiskPublished disk = sampleDisk();
    disk.wearUsed = 0xFFFFFFFFu;
    disk.powerOnHours = 0xFFFFFFFFu;
    disk.remainingHours = 5;
    disk.smartCapable = 0;
    std::string text = prometheusText(decodeDataSet(0, sampleKeys(disk)), true);
    EXPECT_EQ(std::string::npos, text.find("vlmide_disk_endurance_used_ratio")) << text;
    EXPECT_EQ(std::string::npos, text.find("vlmide_disk_power_on_seconds")) << text;
    EXPECT_EQ(std::string::npos, text.find("vlmide_disk_smart_capable")) << text;
    EXPECT_NE(std::string::npos, text.find(" 18000\n")) << text;
}

TEST(Prometheus, ASecondRecordWithTheSameLabelsIsNotRepeated) {
    std::vector<RegistryKeyCopy> keys = sampleKeys(sampleDisk());
    keys[1].values.push_back({"AtaDisk001", REG_BINARY, recordBytes(sampleDisk())});
    std::string text = prometheusText(decodeDataSet(0, keys), true);
    size_t first = text.find("vlmide_disk_condition{");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, text.find("vlmide_disk_condition{", first + 1)) << text;
    first = text.find("vlmide_disk_info{");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, text.find("vlmide_disk_info{", first + 1)) << text;
}

TEST(Prometheus, TheSubServiceSeriesSaysWhetherTheValuesAreKeptCurrent) {
    DecodedDataSet set = decodeDataSet(0, sampleKeys(sampleDisk()));
    EXPECT_TRUE(hasLine(prometheusText(set, true, SubServiceState::NotRunning), "vlmide_sub_service_running 0"));
    EXPECT_TRUE(hasLine(prometheusText(set, true, SubServiceState::Running), "vlmide_sub_service_running 1"));
    EXPECT_EQ(std::string::npos, prometheusText(set, true).find("vlmide_sub_service_running"));
    // Also when the read failed: a stopped worker is what an operator most needs to see then.
    std::string failed = prometheusText(set, false, SubServiceState::NotRunning);
    EXPECT_TRUE(hasLine(failed, "vlmide_sub_service_running 0")) << failed;
    EXPECT_EQ(std::string::npos, failed.find("vlmide_disk")) << failed;
}

TEST(Prometheus, AFailedReadWritesOnlyTheFailure) {
    std::string text = prometheusText(decodeDataSet(0, sampleKeys(sampleDisk())), false);
    EXPECT_TRUE(hasLine(text, "vlmide_read_success 0")) << text;
    EXPECT_EQ(std::string::npos, text.find("vlmide_disk")) << text;
    EXPECT_EQ(std::string::npos, text.find("vlmide_overall")) << text;
}

}  // namespace
