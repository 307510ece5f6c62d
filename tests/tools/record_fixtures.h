// Published records as the sub-service writes them, for the tools' tests: the packed structs filled field by
// field and turned into the value's bytes.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "dataset/records.h"

template <typename T>
std::vector<uint8_t> recordBytes(const T& record) {
    std::vector<uint8_t> bytes(sizeof(T));
    std::memcpy(bytes.data(), &record, sizeof(T));
    return bytes;
}

template <size_t N>
void setText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size() < N ? text.size() : N);
}

// A monitored SSD of a CSMI controller, well into its life.
inline AtaDiskPublished sampleDisk() {
    AtaDiskPublished d{};
    d.controllerIndex = 2;
    d.diskIndex = 7;
    setText(d.model, "VELMAR SSD 240");
    setText(d.firmwareRevision, "FW01");
    setText(d.serialNumber, "S3R14L");
    d.status = 3;
    d.condition = 3;
    d.smartCapable = 2;
    d.capacityMB = 228936;
    d.transferMode = 15;
    d.channel = 4;
    d.devicePosition = 21;
    d.raidMembership = 3;
    d.spareMark = 3;
    setText(d.osDiskName, "Disk 1");
    d.interfaceType = 3;
    d.sataSpeed = 3;
    d.mediaType = 3;
    d.wearStatus = 4;
    d.powerOnHours = 20000;
    d.wearUsed = 9612;
    d.remainingHours = 0xFFFFFFFFu;
    d.wearLogSupported = 2;
    d.wearCountdown = 11;
    d.wearStatusCopy = 4;
    return d;
}

inline ControllerPublished sampleController() {
    ControllerPublished c{};
    c.controllerIndex = 2;
    c.condition = 3;
    setText(c.model, "QX 6-Port SATA RAID Controller");
    setText(c.firmwareVersion, "5.2.7.1");
    c.pciSlot = 6;
    c.controllerStatus = 2;
    c.controllerStatusRollup = 2;
    setText(c.serialNumber, "QX0042");
    return c;
}

inline LogicalDrivePublished sampleDrive() {
    LogicalDrivePublished l{};
    l.controllerIndex = 2;
    l.logicalDriveIndex = 1;
    l.raidLevel = 3;
    l.status = 4;
    l.condition = 3;
    l.rebuildingDisk = 7;
    l.controllerSlot = 6;
    l.capacityMB = 228936;
    l.stripeSize = 64;
    l.memberSet[0] = 2;
    l.memberSet[1] = 7;
    l.memberSet[2] = 9;
    setText(l.controllerModel, "QX 6-Port SATA RAID Controller");
    return l;
}
