// List operations on the DataSet's records. Every list is singly linked and ascending by its index byte.
#pragma once

#include "dataset/records.h"

ControllerRecord* insertController(ControllerRecord* head, ControllerRecord* controller);
AtaDiskRecord* insertByIndex(AtaDiskRecord* head, AtaDiskRecord* disk);
AtapiDeviceRecord* insertByIndex(AtapiDeviceRecord* head, AtapiDeviceRecord* device);
LogicalDriveRecord* insertByIndex(LogicalDriveRecord* head, LogicalDriveRecord* drive);

// The first controller, in list order, whose primary or secondary port is port.
ControllerRecord* findControllerByPort(ControllerRecord* head, BYTE port);
// The first record whose index byte (published byte 1) equals index.
AtaDiskRecord* findByIndex(AtaDiskRecord* head, BYTE index);
AtapiDeviceRecord* findByIndex(AtapiDeviceRecord* head, BYTE index);
LogicalDriveRecord* findByIndex(LogicalDriveRecord* head, BYTE index);
// The first disk with a handle whose phyIndex is phy; disks without a handle are skipped.
AtaDiskRecord* findDiskByPhy(AtaDiskRecord* head, BYTE phy);

// Unlinks the record when found and releases it in any case; returns the new head.
LogicalDriveRecord* removeAndRelease(LogicalDriveRecord* head, LogicalDriveRecord* drive);
// Unlinks the disk from its controller, closes its handle and releases it (also when it was not in the list).
void removeDisk(ControllerRecord* controller, AtaDiskRecord* disk);
// Removes and releases every controller without disks, ATAPI devices and logical drives; returns the new head.
ControllerRecord* pruneControllers(ControllerRecord* head);

// Inserts value into a sorted byte set of the given capacity: 0, or -1 for a full set (left unchanged).
int32_t addToSet(BYTE* set, unsigned capacity, BYTE value);

// Releases every record of the list with the handles they own; used when a new start-up replaces the inventory.
void releaseControllers(ControllerRecord* head);
