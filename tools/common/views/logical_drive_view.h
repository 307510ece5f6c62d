// The RAID logical drives of a published data set as an operator reads them: each drive with its level, status
// and condition as words, and its member, spare and rebuilding disks resolved to the AtaDisk values that carry
// those diskIndex values on the same controller (model and serial number), or marked as not published.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dataset/dataset_decode.h"

struct LogicalDriveDisk {
    unsigned diskIndex = 0;
    std::string value;  // the AtaDisk value's name; empty when no published disk has the index
    std::string model;
    std::string serialNumber;
};

struct LogicalDriveView {
    std::string value;  // "LogicalDrive000"
    unsigned controllerIndex = 0;
    unsigned logicalDriveIndex = 0;
    std::string controllerModel;
    std::string raidLevel;  // the code's word ("RAID 1"), "unknown" outside the set
    std::string status;
    std::string condition;
    uint32_t capacityMB = 0;
    uint32_t stripeSize = 0;
    std::string osDiskName;
    std::vector<LogicalDriveDisk> members;
    std::vector<LogicalDriveDisk> spares;
    std::optional<LogicalDriveDisk> rebuilding;  // none when rebuildingDisk is 255
};

std::vector<LogicalDriveView> logicalDriveViews(const DecodedDataSet& set);
// "Logical drives and their disks (N)", one block per drive; nothing for a data set without logical drives.
void printLogicalDriveViews(std::ostream& out, const std::vector<LogicalDriveView>& views);
// docs/json-format.md, "logicalDrives".
nlohmann::ordered_json logicalDriveViewsJson(const std::vector<LogicalDriveView>& views);
