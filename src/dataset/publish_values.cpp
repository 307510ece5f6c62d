#include <cstdio>

#include "dataset/key_table.h"
#include "dataset/publish.h"
#include "dataset/system_key.h"
#include "device/device_handle.h"
#include "platform/event_codes.h"
#include "platform/vlstrutl.h"

namespace {

int32_t g_previousAtaDiskCount = 0;
int32_t g_previousLogicalDriveCount = 0;
// Touched by reconciliation and by the refresh, which run on one thread and never at once.
bool g_ataDiskResetDue = false;

// Names carry a running position of the walk, not a record's index: "%s%03X" or "%s%X".
constexpr char kNameThreeDigits[] = "%s%03X";
constexpr char kNameDigits[] = "%s%X";

// A value's name depends only on its writer and its position in the walk, so each is formatted once, the first
// time its position is written, and kept for the life of the loaded library: formatting was a large part of every
// refresh. Positions past the table are formatted each time. Only the thread that runs the refresh writes values,
// and never two at once.
constexpr unsigned kKeptNames = 256;
constexpr unsigned kValueNameSize = 24;  // "Identification" and eight hexadecimal digits, and the terminator
struct ValueNames {
    const char* prefix;
    const char* format;
    unsigned formatted;  // names[0 .. formatted-1] hold their names
    char names[kKeptNames][kValueNameSize];
};

ValueNames g_identificationNames{"Identification", kNameDigits, 0, {}};
ValueNames g_controllerNames{"Controller", kNameThreeDigits, 0, {}};
ValueNames g_ataDiskNames{"AtaDisk", kNameThreeDigits, 0, {}};
ValueNames g_atapiDeviceNames{"AtapiDevice", kNameDigits, 0, {}};
ValueNames g_logicalDriveNames{"LogicalDrive", kNameThreeDigits, 0, {}};

struct ValueWriter {
    HKEY key;
    ValueNames* names;
    unsigned number;
};

void writeValue(ValueWriter& w, const void* bytes, DWORD size) {
    ValueNames& n = *w.names;
    char spare[kValueNameSize];
    const char* name = spare;
    if (w.number < kKeptNames) {
        // The walk numbers its values from 0 without gaps, so the next name to keep is always this one.
        if (w.number == n.formatted) {
            std::snprintf(n.names[w.number], kValueNameSize, n.format, n.prefix, w.number);
            ++n.formatted;
        }
        name = n.names[w.number];
    } else {
        std::snprintf(spare, sizeof spare, n.format, n.prefix, w.number);
    }
    ++w.number;
    // A value that cannot be set is neither reported nor returned; the next refresh writes it again.
    RegSetValueExA(w.key, name, 0, REG_BINARY, static_cast<const BYTE*>(bytes), size);
}

// Opens a list writer's key. A key that is missing (another party deleted it, or a reset could not create it
// again) is reported and returned as any failed open, but created again as the start-up's reset creates it, so
// that *key is open for the values after all: otherwise nothing would publish the list until the next start-up.
// *key is null when nothing could be opened.
DWORD openListKey(HKEY systemKey, unsigned slot, HKEY* key) {
    *key = nullptr;
    LONG result = RegOpenKeyA(systemKey, keyPath(slot), key);
    if (result == ERROR_SUCCESS) return 0;
    *key = nullptr;
    VlmMgmtReportError(kEventKeyNotOpened, keyPath(slot), static_cast<DWORD>(result));
    if (result == ERROR_FILE_NOT_FOUND && createKey(systemKey, slot, key) != 0) *key = nullptr;
    return static_cast<DWORD>(result);
}

// When records have disappeared the key is recreated, so the values with the highest numbers go with them. A reset
// that is due (resetDue, the AtaDisk writer only) is carried out first: the key is emptied and written afresh
// whatever the count. A reset whose re-creation fails is reported as resetKey reports it and stays due; the writer
// then goes on as it would have without it, so a key the reset left missing is created again by openListKey. A
// key that could not be recreated for a shrink is missing at the next write, which creates it (openListKey).
// A key whose delete failed (neither reported nor returned) is opened by the create with the values it held:
// the values are written into it, and the reset or the shrink stays due (*resetDue kept, *previous not lowered),
// so a later publication empties the key; otherwise the highest values would stay published for good.
DWORD openShrinkAware(HKEY systemKey, unsigned slot, int32_t count, int32_t* previous, bool* resetDue, HKEY* key) {
    if (resetDue != nullptr && *resetDue) {
        bool emptied = true;
        DWORD reset = recreateKey(systemKey, slot, key, &emptied);
        if (reset == 0) {
            *resetDue = !emptied;
            if (emptied || count > *previous) *previous = count;
            return 0;
        }
        *key = nullptr;
        VlmMgmtReportError(kEventKeyNotCreated, keyPath(slot), reset);
    }
    DWORD result;
    bool emptied = true;
    if (count < *previous) {
        result = recreateKey(systemKey, slot, key, &emptied);
        if (result != 0) {
            *key = nullptr;
            VlmMgmtReportError(kEventKeyNotOpened, keyPath(slot), result);
        }
    } else {
        result = openListKey(systemKey, slot, key);
    }
    if (emptied) *previous = count;
    return result;
}

template <typename Visit>
void forEachDisk(const DataSet* dataSet, Visit visit) {
    for (const ControllerRecord* c = dataSet->controllers; c != nullptr; c = c->next)
        for (const AtaDiskRecord* d = c->disks; d != nullptr; d = d->next) visit(d);
}

template <typename Visit>
void forEachLogicalDrive(const DataSet* dataSet, Visit visit) {
    for (const ControllerRecord* c = dataSet->controllers; c != nullptr; c = c->next)
        for (const LogicalDriveRecord* l = c->logicalDrives; l != nullptr; l = l->next) visit(l);
}

// A shrink-aware writer over the records a walk visits: they are counted first, so that the key can be recreated
// when records have disappeared, then written.
template <typename Walk>
DWORD writeShrinkAware(HKEY systemKey, unsigned slot, ValueNames* names, int32_t* previous, bool* resetDue, Walk walk) {
    int32_t count = 0;
    walk([&](const void*, DWORD) { ++count; });
    ValueWriter w{nullptr, names, 0};
    DWORD result = openShrinkAware(systemKey, slot, count, previous, resetDue, &w.key);
    if (w.key == nullptr) return result;
    walk([&](const void* bytes, DWORD size) { writeValue(w, bytes, size); });
    RegCloseKey(w.key);
    return result;
}

// The result is that of the opens; *written (when given) says whether the value itself was set.
DWORD publishFixed(const char* name, const void* bytes, DWORD size, bool* written) {
    if (written != nullptr) *written = false;
    HKEY systemKey = nullptr;
    DWORD result = openSystemKey(&systemKey);
    if (result != 0) return result;
    HKEY key = nullptr;
    LONG opened = RegOpenKeyA(systemKey, keyPath(kSlotIde), &key);
    if (opened == ERROR_SUCCESS) {
        LONG set = RegSetValueExA(key, name, 0, REG_BINARY, static_cast<const BYTE*>(bytes), size);
        if (written != nullptr) *written = set == ERROR_SUCCESS;
        RegCloseKey(key);
    } else {
        result = static_cast<DWORD>(opened);
        VlmMgmtReportError(kEventKeyNotOpened, keyPath(kSlotIde), result);
    }
    RegCloseKey(systemKey);
    return result;
}

}  // namespace

void markAtaDiskReset() { g_ataDiskResetDue = true; }
bool ataDiskResetDue() { return g_ataDiskResetDue; }
void ataDiskKeyRecreated() { g_ataDiskResetDue = false; }

int32_t previousAtaDiskCount() { return g_previousAtaDiskCount; }
int32_t previousLogicalDriveCount() { return g_previousLogicalDriveCount; }

DWORD writeIdentificationValues(const DataSet* dataSet, HKEY systemKey) {
    ValueWriter w{nullptr, &g_identificationNames, 0};
    DWORD result = openListKey(systemKey, kSlotDevice, &w.key);
    if (w.key == nullptr) return result;
    for (const IdentificationSlot& slot : dataSet->identificationSlots)
        if (slot.valid != 0) writeValue(w, &slot.published, sizeof slot.published);
    RegCloseKey(w.key);
    return result;
}

DWORD writeControllerValues(const DataSet* dataSet, HKEY systemKey) {
    ValueWriter w{nullptr, &g_controllerNames, 0};
    DWORD result = openListKey(systemKey, kSlotController, &w.key);
    if (w.key == nullptr) return result;
    for (const ControllerRecord* c = dataSet->controllers; c != nullptr; c = c->next)
        writeValue(w, &c->published, sizeof c->published);
    RegCloseKey(w.key);
    return result;
}

DWORD writeAtaDiskValues(const DataSet* dataSet, HKEY systemKey) {
    return writeShrinkAware(
        systemKey, kSlotAtaDisk, &g_ataDiskNames, &g_previousAtaDiskCount, &g_ataDiskResetDue, [&](auto visit) {
            forEachDisk(dataSet, [&](const AtaDiskRecord* d) { visit(&d->published, sizeof d->published); });
        });
}

DWORD writeAtapiDeviceValues(const DataSet* dataSet, HKEY systemKey) {
    ValueWriter w{nullptr, &g_atapiDeviceNames, 0};
    DWORD result = openListKey(systemKey, kSlotAtapiDevice, &w.key);
    if (w.key == nullptr) return result;
    for (const ControllerRecord* c = dataSet->controllers; c != nullptr; c = c->next)
        for (const AtapiDeviceRecord* a = c->atapiDevices; a != nullptr; a = a->next)
            writeValue(w, &a->published, sizeof a->published);
    RegCloseKey(w.key);
    return result;
}

DWORD writeLogicalDriveValues(const DataSet* dataSet, HKEY systemKey) {
    return writeShrinkAware(
        systemKey, kSlotLogicalDrive, &g_logicalDriveNames, &g_previousLogicalDriveCount, nullptr, [&](auto visit) {
            forEachLogicalDrive(dataSet,
                                [&](const LogicalDriveRecord* l) { visit(&l->published, sizeof l->published); });
        });
}

DWORD publishAll(const DataSet* dataSet) {
    HKEY systemKey = nullptr;
    DWORD result = openSystemKey(&systemKey);
    if (result != 0) {
        // A due reset that this publication cannot carry out is reported as the reset's own failure, after the
        // publication's; it stays due.
        if (g_ataDiskResetDue) VlmMgmtReportError(kEventKeyNotOpened, nullptr, result);
        return result;
    }
    // Every writer runs whatever the others gave; the first failure in this order is the result.
    DWORD(*const writers[])
    (const DataSet*, HKEY) = {writeIdentificationValues, writeControllerValues, writeAtaDiskValues,
                              writeAtapiDeviceValues, writeLogicalDriveValues};
    for (auto writer : writers) {
        DWORD r = writer(dataSet, systemKey);
        if (result == 0) result = r;
    }
    RegCloseKey(systemKey);
    return result;
}

DWORD publishHeader(const DataSetHeader* header, bool* written) {
    return publishFixed(kValueMibStats, header, sizeof *header, written);
}

DWORD publishRevisions() {
    void* bytes = nullptr;
    DWORD result = allocZeroed(sizeof kSoftwareRevisions, &bytes);
    if (result != 0) return result;
    *static_cast<SoftwareRevisionsPublished*>(bytes) = kSoftwareRevisions;
    result = publishFixed(kValueSoftwareRevisions, bytes, sizeof kSoftwareRevisions, nullptr);
    release(bytes);
    return result;
}
