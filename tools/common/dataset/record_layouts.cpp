#include "dataset/record_layouts.h"

#include <cctype>

#include "dataset/records.h"
#include "machine/hex_text.h"

namespace {

#define FIELD(S, F, ...) \
    FieldLayout { #F, static_cast < unsigned>(offsetof(S, F)), static_cast < unsigned>(sizeof(S::F)), __VA_ARGS__ }

std::vector<RecordLayout> buildLayouts() {
    using K = FieldKind;
    using C = CodeSet;
    std::vector<RecordLayout> all;
    all.push_back(
        {RecordType::Header,
         "MibStats",
         "",
         "MibStats",
         false,
         0,
         sizeof(DataSetHeader),
         {FIELD(DataSetHeader, headerRevision, K::Byte), FIELD(DataSetHeader, overallCondition, K::Byte, C::Condition),
          FIELD(DataSetHeader, pollIntervalSeconds, K::Dword)}});
    // Three bytes the sub-service builds on demand; they are its version.
    all.push_back({RecordType::Revisions,
                   "SoftwareRevisions",
                   "",
                   "SoftwareRevisions",
                   false,
                   0,
                   3,
                   {{"major", 0, 1, K::Byte}, {"minor", 1, 1, K::Byte}, {"release", 2, 1, K::Byte}}});
    all.push_back(
        {RecordType::Identification,
         "Identification",
         "Device",
         "Identification",
         true,
         1,
         sizeof(IdentificationPublished),
         {FIELD(IdentificationPublished, slotNumber, K::Dword), FIELD(IdentificationPublished, model, K::Text),
          FIELD(IdentificationPublished, reserved46, K::Zero), FIELD(IdentificationPublished, revision, K::Text),
          FIELD(IdentificationPublished, constant76, K::Constant, C::None, 1),
          FIELD(IdentificationPublished, reserved80, K::Zero),
          FIELD(IdentificationPublished, deviceType, K::Dword, C::CdromType),
          FIELD(IdentificationPublished, deviceSubtype, K::Dword, C::CdromSubtype),
          FIELD(IdentificationPublished, constant120, K::Constant, C::None, 1),
          FIELD(IdentificationPublished, constant124, K::Constant, C::None, 1),
          FIELD(IdentificationPublished, constant128, K::Constant, C::None, 1)}});
    all.push_back({RecordType::Controller,
                   "Controller",
                   "Controller",
                   "Controller",
                   true,
                   3,
                   sizeof(ControllerPublished),
                   {FIELD(ControllerPublished, controllerIndex, K::Byte),
                    FIELD(ControllerPublished, condition, K::Byte, C::Condition),
                    FIELD(ControllerPublished, model, K::Text), FIELD(ControllerPublished, firmwareVersion, K::Text),
                    FIELD(ControllerPublished, pciSlot, K::Dword, C::Unknown32),
                    FIELD(ControllerPublished, controllerStatus, K::Byte, C::ControllerStatus),
                    FIELD(ControllerPublished, controllerStatusRollup, K::Byte, C::ControllerStatus),
                    FIELD(ControllerPublished, serialNumber, K::Text)}});
    all.push_back({RecordType::AtaDisk,
                   "AtaDisk",
                   "AtaDisk",
                   "AtaDisk",
                   true,
                   3,
                   sizeof(AtaDiskPublished),
                   {FIELD(AtaDiskPublished, controllerIndex, K::Byte),
                    FIELD(AtaDiskPublished, diskIndex, K::Byte),
                    FIELD(AtaDiskPublished, model, K::Text),
                    FIELD(AtaDiskPublished, firmwareRevision, K::Text),
                    FIELD(AtaDiskPublished, serialNumber, K::Text),
                    FIELD(AtaDiskPublished, status, K::Byte, C::DiskStatus),
                    FIELD(AtaDiskPublished, condition, K::Byte, C::Condition),
                    FIELD(AtaDiskPublished, smartCapable, K::Byte, C::YesNo),
                    FIELD(AtaDiskPublished, capacityMB, K::Dword),
                    FIELD(AtaDiskPublished, transferMode, K::Byte, C::TransferMode),
                    FIELD(AtaDiskPublished, channel, K::Byte, C::DiskChannel),
                    FIELD(AtaDiskPublished, devicePosition, K::Byte),
                    FIELD(AtaDiskPublished, raidMembership, K::Byte, C::Membership),
                    FIELD(AtaDiskPublished, spareMark, K::Byte, C::Membership),
                    FIELD(AtaDiskPublished, osDiskName, K::Text),
                    FIELD(AtaDiskPublished, interfaceType, K::Byte, C::InterfaceType),
                    FIELD(AtaDiskPublished, sataSpeed, K::Byte, C::SataSpeed),
                    FIELD(AtaDiskPublished, mediaType, K::Byte, C::MediaType),
                    FIELD(AtaDiskPublished, wearStatus, K::Byte, C::WearStatus),
                    FIELD(AtaDiskPublished, powerOnHours, K::Dword, C::Unknown32),
                    FIELD(AtaDiskPublished, wearUsed, K::Dword, C::Unknown32),
                    FIELD(AtaDiskPublished, remainingHours, K::Dword, C::Unknown32),
                    FIELD(AtaDiskPublished, wearLogSupported, K::Byte, C::YesNo),
                    FIELD(AtaDiskPublished, wearOutFlag, K::Byte, C::Flag),
                    FIELD(AtaDiskPublished, wearCountdown, K::Dword),
                    FIELD(AtaDiskPublished, wearDataInvalid, K::Byte, C::Flag),
                    FIELD(AtaDiskPublished, wearStatusCopy, K::Byte, C::WearStatus)}});
    all.push_back({RecordType::AtapiDevice,
                   "AtapiDevice",
                   "AtapiDevice",
                   "AtapiDevice",
                   true,
                   1,
                   sizeof(AtapiDevicePublished),
                   {FIELD(AtapiDevicePublished, controllerIndex, K::Byte),
                    FIELD(AtapiDevicePublished, deviceIndex, K::Byte), FIELD(AtapiDevicePublished, model, K::Text),
                    FIELD(AtapiDevicePublished, revision, K::Text), FIELD(AtapiDevicePublished, reserved48, K::Zero),
                    FIELD(AtapiDevicePublished, deviceType, K::Byte, C::AtapiDeviceType),
                    FIELD(AtapiDevicePublished, deviceSubtype, K::Byte, C::AtapiDeviceSubtype),
                    FIELD(AtapiDevicePublished, channel, K::Byte, C::AtapiChannel),
                    FIELD(AtapiDevicePublished, devicePosition, K::Byte, C::AtapiPosition)}});
    all.push_back(
        {RecordType::LogicalDrive,
         "LogicalDrive",
         "LogicalDrive",
         "LogicalDrive",
         true,
         3,
         sizeof(LogicalDrivePublished),
         {FIELD(LogicalDrivePublished, controllerIndex, K::Byte),
          FIELD(LogicalDrivePublished, logicalDriveIndex, K::Byte),
          FIELD(LogicalDrivePublished, raidLevel, K::Byte, C::RaidLevel),
          FIELD(LogicalDrivePublished, status, K::Byte, C::DriveStatus),
          FIELD(LogicalDrivePublished, condition, K::Byte, C::Condition),
          FIELD(LogicalDrivePublished, rebuildingDisk, K::Byte, C::DiskNone),
          FIELD(LogicalDrivePublished, controllerSlot, K::Byte), FIELD(LogicalDrivePublished, reserved7, K::Zero),
          FIELD(LogicalDrivePublished, capacityMB, K::Dword), FIELD(LogicalDrivePublished, stripeSize, K::Dword),
          FIELD(LogicalDrivePublished, memberSet, K::ByteSet), FIELD(LogicalDrivePublished, spareSet, K::ByteSet),
          FIELD(LogicalDrivePublished, controllerModel, K::Text), FIELD(LogicalDrivePublished, osDiskName, K::Text)}});
    return all;
}

#undef FIELD

bool sameIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return i == a.size() && b[i] == 0;
}

// Registry names compare without case; the running number is written in upper case and parsed in either.
bool parseNumberedName(const std::string& name, const RecordLayout& layout, unsigned* position) {
    std::string prefix = layout.name;
    if (name.size() <= prefix.size() || !sameIgnoringCase(name.substr(0, prefix.size()), layout.name)) return false;
    std::string digits = name.substr(prefix.size());
    if (digits.size() < layout.minDigits || digits.size() > 8) return false;
    uint64_t value = 0;
    if (!parseHexNumber(digits, &value)) return false;
    *position = unsigned(value);
    return true;
}

}  // namespace

const std::vector<RecordLayout>& recordLayouts() {
    static const std::vector<RecordLayout> layouts = buildLayouts();
    return layouts;
}

const RecordLayout& recordLayout(RecordType type) {
    for (const RecordLayout& l : recordLayouts())
        if (l.type == type) return l;
    return recordLayouts().front();
}

const RecordLayout* layoutForValue(const std::string& subkey, const std::string& name, unsigned* position) {
    unsigned unused = 0;
    if (position == nullptr) position = &unused;
    *position = 0;
    for (const RecordLayout& l : recordLayouts()) {
        if (!sameIgnoringCase(subkey, l.subkey)) continue;
        if (l.numbered ? parseNumberedName(name, l, position) : sameIgnoringCase(name, l.name)) return &l;
    }
    return nullptr;
}
