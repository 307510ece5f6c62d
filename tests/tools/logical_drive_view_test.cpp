// The logical drives with their disks: members, spares and the rebuilding disk found among the AtaDisk values of
// the same controller, the codes as words, and disks that are not published named as such.
#include <gtest/gtest.h>

#include <sstream>

#include "dataset/dataset_decode.h"
#include "record_fixtures.h"
#include "views/logical_drive_view.h"

namespace {

DecodedDataSet setWith(const std::vector<AtaDiskPublished>& disks, const std::vector<LogicalDrivePublished>& drives) {
    RegistryKeyCopy diskKey{"SYSTEM\\VelmarStorage\\Ide\\AtaDisk", true, true, {}};
    for (size_t i = 0; i < disks.size(); ++i)
        diskKey.values.push_back({"AtaDisk00" + std::to_string(i), REG_BINARY, recordBytes(disks[i])});
    RegistryKeyCopy driveKey{"SYSTEM\\VelmarStorage\\Ide\\LogicalDrive", true, true, {}};
    for (size_t i = 0; i < drives.size(); ++i)
        driveKey.values.push_back({"LogicalDrive00" + std::to_string(i), REG_BINARY, recordBytes(drives[i])});
    return decodeDataSet(0, {diskKey, driveKey});
}

AtaDiskPublished disk(BYTE controller, BYTE index, const std::string& model) {
    AtaDiskPublished d = sampleDisk();
    d.controllerIndex = controller;
    d.diskIndex = index;
    setText(d.model, model);
    setText(d.serialNumber, "SN-" + model);
    return d;
}

TEST(LogicalDriveView, DisksResolvedOnTheDrivesController) {
    LogicalDrivePublished mirror = sampleDrive();  // controller 2, RAID 1 rebuilding disk 7
    const BYTE members[] = {3, 2, 7, 9};
    std::memcpy(mirror.memberSet, members, sizeof members);
    mirror.spareSet[0] = 1;
    mirror.spareSet[1] = 4;
    LogicalDrivePublished stripe{};
    stripe.controllerIndex = 3;
    stripe.logicalDriveIndex = 0;
    stripe.raidLevel = 2;
    stripe.status = 2;
    stripe.condition = 2;
    stripe.rebuildingDisk = 255;
    stripe.memberSet[0] = 2;
    stripe.memberSet[1] = 1;
    stripe.memberSet[2] = 2;
    setText(stripe.osDiskName, "Disk 4");
    // Disk 2 is on both controllers' lists only on controller 3 as "OTHER": the mirror must not take it.
    DecodedDataSet set =
        setWith({disk(2, 7, "SEVEN"), disk(2, 4, "FOUR"), disk(3, 2, "OTHER"), disk(2, 9, "NINE")}, {mirror, stripe});
    std::vector<LogicalDriveView> views = logicalDriveViews(set);
    ASSERT_EQ(views.size(), 2u);

    const LogicalDriveView& m = views[0];
    EXPECT_EQ(m.value, "LogicalDrive000");
    EXPECT_EQ(m.raidLevel, "RAID 1");
    EXPECT_EQ(m.status, "rebuilding");
    EXPECT_EQ(m.condition, "degraded");
    ASSERT_EQ(m.members.size(), 3u);
    EXPECT_EQ(m.members[0].diskIndex, 2u);
    EXPECT_EQ(m.members[0].value, "") << "disk 2 is not published on controller 2";
    EXPECT_EQ(m.members[1].value, "AtaDisk000");
    EXPECT_EQ(m.members[1].model, "SEVEN");
    EXPECT_EQ(m.members[2].value, "AtaDisk003");
    ASSERT_EQ(m.spares.size(), 1u);
    EXPECT_EQ(m.spares[0].value, "AtaDisk001");
    ASSERT_TRUE(m.rebuilding.has_value());
    EXPECT_EQ(m.rebuilding->serialNumber, "SN-SEVEN");

    const LogicalDriveView& s = views[1];
    EXPECT_EQ(s.raidLevel, "RAID 0");
    EXPECT_FALSE(s.rebuilding.has_value());
    ASSERT_EQ(s.members.size(), 2u);
    EXPECT_EQ(s.members[1].value, "AtaDisk002");
    EXPECT_EQ(s.osDiskName, "Disk 4");

    nlohmann::ordered_json j = logicalDriveViewsJson(views);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_TRUE(j[0]["members"][0]["value"].is_null());
    EXPECT_EQ(j[0]["rebuildingDisk"]["value"], "AtaDisk000");
    EXPECT_TRUE(j[1]["rebuildingDisk"].is_null());
    EXPECT_EQ(j[1]["spares"].size(), 0u);

    std::ostringstream text;
    printLogicalDriveViews(text, views);
    EXPECT_NE(text.str().find("member disk 2 (not published)"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("rebuilding disk 7 AtaDisk000 (SEVEN, SN-SEVEN)"), std::string::npos) << text.str();
}

TEST(LogicalDriveView, CodesOutsideTheirSetsReadUnknown) {
    LogicalDrivePublished l = sampleDrive();
    l.raidLevel = 40;
    l.status = 0;
    DecodedDataSet set = setWith({}, {l});
    std::vector<LogicalDriveView> views = logicalDriveViews(set);
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].raidLevel, "unknown");
    EXPECT_EQ(views[0].members.size(), 2u);
    std::ostringstream empty;
    printLogicalDriveViews(empty, logicalDriveViews(setWith({}, {})));
    EXPECT_EQ(empty.str(), "");
}

}  // namespace
