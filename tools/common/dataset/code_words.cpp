#include "dataset/code_words.h"

#include <iterator>

namespace {

struct Entry {
    uint64_t value;
    const char* word;
};

template <size_t N>
CodeWord lookUp(const Entry (&table)[N], uint64_t value) {
    for (const Entry& e : table)
        if (e.value == value) return {true, e.word};
    return {false, "unknown"};
}

// 0 is what a record holds before the rule that sets a field has run; it is part of every byte code set.
const Entry kCondition[] = {{0, "not set"}, {1, "other"}, {2, "ok"}, {3, "degraded"}, {4, "failed"}};
const Entry kDiskStatus[] = {{0, "not set"},
                             {1, "other"},
                             {2, "ok"},
                             {3, "SMART threshold exceeded or degraded member"},
                             {4, "SMART command failed or failed member"},
                             {5, "worn out"}};
const Entry kControllerStatus[] = {{0, "not set"}, {1, "other"}, {2, "ok"}, {3, "failed"}};
const Entry kDriveStatus[] = {{0, "not set"},  {1, "other"},      {2, "ok"},
                              {3, "degraded"}, {4, "rebuilding"}, {5, "failed"}};
const Entry kRaidLevel[] = {{0, "not set"}, {1, "other"},  {2, "RAID 0"},  {3, "RAID 1"},
                            {4, "RAID 10"}, {5, "RAID 5"}, {6, "RAID 15"}, {7, "volume"}};
const Entry kYesNo[] = {{0, "not set"}, {1, "no"}, {2, "yes"}};
const Entry kMembership[] = {{0, "not set"}, {2, "yes"}, {3, "no"}};
const Entry kFlag[] = {{0, "no"}, {1, "yes"}};
const Entry kTransferMode[] = {
    {0, "not set"},         {1, "other"},           {2, "PIO 0"},        {3, "PIO 1"},
    {4, "PIO 2"},           {5, "PIO 3"},           {6, "PIO 4"},        {7, "multiword DMA 0"},
    {8, "multiword DMA 1"}, {9, "multiword DMA 2"}, {10, "Ultra DMA 0"}, {11, "Ultra DMA 1"},
    {12, "Ultra DMA 2"},    {13, "Ultra DMA 3"},    {14, "Ultra DMA 4"}, {15, "Ultra DMA 5"}};
const Entry kDiskChannel[] = {{0, "not set"}, {1, "other"}, {2, "primary"}, {3, "secondary"}, {4, "serial"}};
const Entry kInterfaceType[] = {{0, "not set"}, {1, "other"}, {2, "parallel ATA"}, {3, "serial ATA"}};
const Entry kSataSpeed[] = {{0, "not set"}, {1, "not serial"}, {2, "1.5 Gb/s"}, {3, "3.0 Gb/s"}};
// Parallel disks keep 0: the rotation rate is read for serial disks only.
const Entry kMediaType[] = {
    {0, "not reported (parallel)"}, {1, "rate not reported"}, {2, "rotating"}, {3, "non-rotating"}};
const Entry kWearStatus[] = {
    {0, "not set"},          {1, "other"},   {2, "ok"}, {3, "56 days or less left"}, {4, "95% or more used"},
    {5, "98% or more used"}, {6, "worn out"}};
const Entry kAtapiDeviceType[] = {{2, "direct access"},   {3, "sequential access"}, {4, "printer"},
                                  {5, "processor"},       {6, "write-once"},        {7, "CD-ROM"},
                                  {8, "scanner"},         {9, "optical memory"},    {10, "medium changer"},
                                  {11, "communications"}, {33, "unknown type"}};
const Entry kAtapiDeviceSubtype[] = {
    {1, "other"}, {2, "CD-ROM with optical memory at LUN 1"}, {3, "removable direct access"}};
const Entry kAtapiChannel[] = {{2, "primary"}, {3, "secondary"}};
const Entry kAtapiPosition[] = {{2, "target 0"}, {3, "target 1"}};
const Entry kCdromType[] = {{7, "CD-ROM"}};
const Entry kCdromSubtype[] = {{1, "other"}};

}  // namespace

CodeWord codeWord(CodeSet set, uint64_t value) {
    switch (set) {
        case CodeSet::None: return {true, ""};
        case CodeSet::Condition: return lookUp(kCondition, value);
        case CodeSet::DiskStatus: return lookUp(kDiskStatus, value);
        case CodeSet::ControllerStatus: return lookUp(kControllerStatus, value);
        case CodeSet::DriveStatus: return lookUp(kDriveStatus, value);
        case CodeSet::RaidLevel: return lookUp(kRaidLevel, value);
        case CodeSet::YesNo: return lookUp(kYesNo, value);
        case CodeSet::Membership: return lookUp(kMembership, value);
        case CodeSet::Flag: return lookUp(kFlag, value);
        case CodeSet::TransferMode: return lookUp(kTransferMode, value);
        case CodeSet::DiskChannel: return lookUp(kDiskChannel, value);
        case CodeSet::InterfaceType: return lookUp(kInterfaceType, value);
        case CodeSet::SataSpeed: return lookUp(kSataSpeed, value);
        case CodeSet::MediaType: return lookUp(kMediaType, value);
        case CodeSet::WearStatus: return lookUp(kWearStatus, value);
        case CodeSet::AtapiDeviceType: return lookUp(kAtapiDeviceType, value);
        case CodeSet::AtapiDeviceSubtype: return lookUp(kAtapiDeviceSubtype, value);
        case CodeSet::AtapiChannel: return lookUp(kAtapiChannel, value);
        case CodeSet::AtapiPosition: return lookUp(kAtapiPosition, value);
        case CodeSet::CdromType: return lookUp(kCdromType, value);
        case CodeSet::CdromSubtype: return lookUp(kCdromSubtype, value);
        case CodeSet::Unknown32: return {true, value == 0xFFFFFFFFu ? "unknown" : ""};
        case CodeSet::DiskNone: return {true, value == 255 ? "none" : ""};
    }
    return {false, "unknown"};
}

std::string codeWordText(CodeSet set, uint64_t value) { return codeWord(set, value).word; }

const char* codeSetName(CodeSet set) {
    switch (set) {
        case CodeSet::None: return "none";
        case CodeSet::Condition: return "condition";
        case CodeSet::DiskStatus: return "diskStatus";
        case CodeSet::ControllerStatus: return "controllerStatus";
        case CodeSet::DriveStatus: return "logicalDriveStatus";
        case CodeSet::RaidLevel: return "raidLevel";
        case CodeSet::YesNo: return "yesNo";
        case CodeSet::Membership: return "membership";
        case CodeSet::Flag: return "flag";
        case CodeSet::TransferMode: return "transferMode";
        case CodeSet::DiskChannel: return "diskChannel";
        case CodeSet::InterfaceType: return "interfaceType";
        case CodeSet::SataSpeed: return "sataSpeed";
        case CodeSet::MediaType: return "mediaType";
        case CodeSet::WearStatus: return "wearStatus";
        case CodeSet::AtapiDeviceType: return "atapiDeviceType";
        case CodeSet::AtapiDeviceSubtype: return "atapiDeviceSubtype";
        case CodeSet::AtapiChannel: return "atapiChannel";
        case CodeSet::AtapiPosition: return "atapiPosition";
        case CodeSet::CdromType: return "cdromType";
        case CodeSet::CdromSubtype: return "cdromSubtype";
        case CodeSet::Unknown32: return "unknownIfAllOnes";
        case CodeSet::DiskNone: return "noneIf255";
    }
    return "none";
}
