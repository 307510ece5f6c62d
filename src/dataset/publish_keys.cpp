#include "dataset/key_table.h"
#include "dataset/publish.h"
#include "dataset/system_key.h"
#include "platform/event_codes.h"
#include "platform/vlstrutl.h"

DWORD openSystemKey(HKEY* systemKey) {
    LONG result = RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", systemKey);
    if (result != ERROR_SUCCESS) {
        VlmMgmtReportError(kEventSystemKeyNotOpened, nullptr, static_cast<DWORD>(result));
        return static_cast<DWORD>(result);
    }
    return 0;
}

DWORD createKey(HKEY systemKey, unsigned slot, HKEY* key) {
    DWORD disposition = 0;
    return static_cast<DWORD>(RegCreateKeyExA(systemKey, keyPath(slot), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                                              nullptr, key, &disposition));
}

DWORD recreateKey(HKEY systemKey, unsigned slot, HKEY* key, bool* emptied) {
    // A missing key is no failure: the values go with the key, and the create below is what matters.
    LONG deleted = RegDeleteKeyA(systemKey, keyPath(slot));
    if (emptied != nullptr) *emptied = deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND;
    return createKey(systemKey, slot, key);
}

DWORD resetKey(HKEY systemKey, unsigned slot) {
    HKEY key = nullptr;
    DWORD result = recreateKey(systemKey, slot, &key);
    if (result != 0) {
        VlmMgmtReportError(kEventKeyNotCreated, keyPath(slot), result);
        return result;
    }
    RegCloseKey(key);
    // A key emptied and created again is what a due reset of it asks for.
    if (slot == kSlotAtaDisk) ataDiskKeyRecreated();
    return 0;
}

DWORD resetKeyTree() {
    HKEY systemKey = nullptr;
    DWORD result = openSystemKey(&systemKey);
    if (result != 0) return result;
    // The Ide key itself is never deleted: it comes into being as the parent of these.
    static const unsigned kResetSlots[] = {kSlotDevice, kSlotController, kSlotAtaDisk, kSlotAtapiDevice,
                                           kSlotLogicalDrive};
    for (unsigned slot : kResetSlots) {
        result = resetKey(systemKey, slot);
        if (result != 0) break;
    }
    RegCloseKey(systemKey);
    return result;
}
