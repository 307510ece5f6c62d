// The words an operator reads for the published codes. A value outside its code set has no word of its own and is
// shown as unknown, so a reader that is older than the publisher never passes a new code off as a known one.
#pragma once

#include <cstdint>
#include <string>

enum class CodeSet {
    None,       // a plain number
    Condition,  // controller, disk, logical drive and overall condition
    DiskStatus,
    ControllerStatus,
    DriveStatus,  // logical drive status
    RaidLevel,
    YesNo,       // smartCapable, wearLogSupported: 1 no, 2 yes
    Membership,  // raidMembership, spareMark: 2 yes, 3 no
    Flag,        // wearOutFlag, wearDataInvalid: 0 no, 1 yes
    TransferMode,
    DiskChannel,
    InterfaceType,
    SataSpeed,
    MediaType,
    WearStatus,
    AtapiDeviceType,  // SCSI peripheral device type + 2
    AtapiDeviceSubtype,
    AtapiChannel,
    AtapiPosition,
    CdromType,     // Identification deviceType: always 7
    CdromSubtype,  // Identification deviceSubtype: always 1
    Unknown32,     // 0xFFFFFFFF means unknown, any other value is a number
    DiskNone,      // rebuildingDisk: 255 means none
};

struct CodeWord {
    bool known = false;  // the value belongs to the code set (or the set has no words)
    std::string word;    // empty for a plain number
};

CodeWord codeWord(CodeSet set, uint64_t value);
// "ok", "Ultra DMA 5", or "unknown" for a value outside the set; empty for a plain number.
std::string codeWordText(CodeSet set, uint64_t value);
// The set's name as the JSON document and the docs write it ("condition", "diskStatus").
const char* codeSetName(CodeSet set);
