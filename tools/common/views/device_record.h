// One device's whole published record for a person, as a disk-health tool shows one disk: every field of its
// layout by name with its value as words, and the device's health lines.
#pragma once

#include <string>

#include "dataset/dataset_decode.h"

// Which device: "CTL:INDEX" (controllerIndex and diskIndex, or logicalDriveIndex). False with why otherwise.
bool parseDeviceAddress(const std::string& text, unsigned* controller, unsigned* index, std::string* error);
// The AtaDisk (or LogicalDrive) value with that controllerIndex and index; null when none is published.
const DecodedValue* findDevice(const DecodedDataSet& set, RecordType type, unsigned controller, unsigned index);
// "AtaDisk002: controller 0, disk 2" then one line per field ("  model  QX SSD 120"); bytes that always hold
// what they hold (reserved, constant) only when they do not.
std::string deviceRecordText(const DecodedValue& value);
