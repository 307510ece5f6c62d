// Opening HKLM\SYSTEM and recreating one slot's key, shared by the publication writers and hot-plug.
#pragma once

#include "vlwin32.h"

// RegOpenKeyA of "SYSTEM" under HKLM; a failure is reported (0x84350E01) and returned.
DWORD openSystemKey(HKEY* systemKey);
// Deletes the slot's key (a missing key is no failure) and creates it again volatile, leaving it open in *key.
// Returns the create result, unreported. *emptied (when given) says whether the key is gone before the create
// (deleted, or missing already): when the delete failed, the create opens the key with the values it held.
DWORD recreateKey(HKEY systemKey, unsigned slot, HKEY* key, bool* emptied = nullptr);
// Creates the slot's key volatile, as the start-up's reset does, leaving it open in *key. Returns the create
// result, unreported.
DWORD createKey(HKEY systemKey, unsigned slot, HKEY* key);
