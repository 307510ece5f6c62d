#include "dataset/record_lists.h"

namespace {

BYTE indexOf(const ControllerRecord* r) { return r->published.controllerIndex; }
BYTE indexOf(const AtaDiskRecord* r) { return r->published.diskIndex; }
BYTE indexOf(const AtapiDeviceRecord* r) { return r->published.deviceIndex; }
BYTE indexOf(const LogicalDriveRecord* r) { return r->published.logicalDriveIndex; }

// A new record goes in front of the first whose index is greater or equal, so equal indexes stack newest first.
template <typename R>
R* insertSorted(R* head, R* record) {
    R** link = &head;
    while (*link != nullptr && indexOf(*link) < indexOf(record)) link = &(*link)->next;
    record->next = *link;
    *link = record;
    return head;
}

template <typename R>
R* findFirstIndex(R* head, BYTE index) {
    for (R* r = head; r != nullptr; r = r->next)
        if (indexOf(r) == index) return r;
    return nullptr;
}

template <typename R>
bool unlink(R** head, R* record) {
    for (R** link = head; *link != nullptr; link = &(*link)->next) {
        if (*link == record) {
            *link = record->next;
            return true;
        }
    }
    return false;
}

void releaseController(ControllerRecord* controller) {
    if (controller->controllerHandle != nullptr) closeDeviceHandle(controller->controllerHandle);
    release(controller);
}

}  // namespace

ControllerRecord* insertController(ControllerRecord* head, ControllerRecord* c) { return insertSorted(head, c); }
AtaDiskRecord* insertByIndex(AtaDiskRecord* head, AtaDiskRecord* d) { return insertSorted(head, d); }
AtapiDeviceRecord* insertByIndex(AtapiDeviceRecord* head, AtapiDeviceRecord* d) { return insertSorted(head, d); }
LogicalDriveRecord* insertByIndex(LogicalDriveRecord* head, LogicalDriveRecord* d) { return insertSorted(head, d); }

ControllerRecord* findControllerByPort(ControllerRecord* head, BYTE port) {
    for (ControllerRecord* c = head; c != nullptr; c = c->next)
        if (c->primaryPort == port || c->secondaryPort == port) return c;
    return nullptr;
}

AtaDiskRecord* findByIndex(AtaDiskRecord* head, BYTE index) { return findFirstIndex(head, index); }
AtapiDeviceRecord* findByIndex(AtapiDeviceRecord* head, BYTE index) { return findFirstIndex(head, index); }
LogicalDriveRecord* findByIndex(LogicalDriveRecord* head, BYTE index) { return findFirstIndex(head, index); }

AtaDiskRecord* findDiskByPhy(AtaDiskRecord* head, BYTE phy) {
    for (AtaDiskRecord* d = head; d != nullptr; d = d->next)
        if (d->handle != nullptr && d->handle->phyIndex == phy) return d;
    return nullptr;
}

LogicalDriveRecord* removeAndRelease(LogicalDriveRecord* head, LogicalDriveRecord* drive) {
    unlink(&head, drive);
    release(drive);
    return head;
}

void removeDisk(ControllerRecord* controller, AtaDiskRecord* disk) {
    unlink(&controller->disks, disk);
    closeDeviceHandle(disk->handle);
    release(disk);
}

ControllerRecord* pruneControllers(ControllerRecord* head) {
    ControllerRecord** link = &head;
    while (*link != nullptr) {
        ControllerRecord* c = *link;
        if (c->disks == nullptr && c->atapiDevices == nullptr && c->logicalDrives == nullptr) {
            *link = c->next;
            releaseController(c);
        } else {
            link = &c->next;
        }
    }
    return head;
}

int32_t addToSet(BYTE* set, unsigned capacity, BYTE value) {
    unsigned newCount = set[0] + 1u;
    if (newCount > capacity) return -1;
    BYTE carry = value;
    for (unsigned i = 1; i < newCount; ++i) {
        if (carry < set[i]) {
            BYTE t = set[i];
            set[i] = carry;
            carry = t;
        }
    }
    set[newCount] = carry;
    set[0] = static_cast<BYTE>(newCount);
    return 0;
}

void releaseControllers(ControllerRecord* head) {
    while (head != nullptr) {
        ControllerRecord* c = head;
        head = c->next;
        while (c->disks != nullptr) removeDisk(c, c->disks);
        while (c->atapiDevices != nullptr) {
            AtapiDeviceRecord* a = c->atapiDevices;
            c->atapiDevices = a->next;
            release(a);
        }
        while (c->logicalDrives != nullptr) c->logicalDrives = removeAndRelease(c->logicalDrives, c->logicalDrives);
        releaseController(c);
    }
}
