#include "machine/host_win.h"

#include <string>

#include "machine/sim_os.h"
#include "machine/sim_vlstrutl.h"
#include "machine/subservice_loader.h"

namespace {

struct Replacement {
    const char* library;
    const char* function;
    void* target;
};

const Replacement kReplacements[] = {
    {"KERNEL32.dll", "CreateFileA", reinterpret_cast<void*>(simOsCalls()->createFileA)},
    {"KERNEL32.dll", "DeviceIoControl", reinterpret_cast<void*>(simOsCalls()->deviceIoControl)},
    {"KERNEL32.dll", "CloseHandle", reinterpret_cast<void*>(simOsCalls()->closeHandle)},
    {"KERNEL32.dll", "GetVersion", reinterpret_cast<void*>(simOsCalls()->getVersion)},
    {"ntdll.dll", "NtDeviceIoControlFile", reinterpret_cast<void*>(simOsCalls()->ntDeviceIoControlFile)},
    {"vlstrutl.dll", "VlmMgmtReportError", reinterpret_cast<void*>(SimVlmMgmtReportError)},
    {"vlstrutl.dll", "ReadPhysMem", reinterpret_cast<void*>(SimReadPhysMem)},
    {"vlstrutl.dll", "getPciIdeSlot", reinterpret_cast<void*>(SimGetPciIdeSlot)},
};

Vlw32OsCalls gSystemCalls;

template <typename Fn>
void lookUp(HMODULE module, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The real entries, by name from the system's own modules, so that calls the machine does not answer reach
// exactly what an unpatched module would have called.
DWORD lookUpSystemCalls() {
    HMODULE kernel = GetModuleHandleA("KERNEL32.dll");
    HMODULE nt = GetModuleHandleA("ntdll.dll");
    if (!kernel || !nt) return ERROR_MOD_NOT_FOUND;
    Vlw32OsCalls calls;
    lookUp(kernel, "CreateFileA", &calls.createFileA);
    lookUp(kernel, "DeviceIoControl", &calls.deviceIoControl);
    lookUp(kernel, "CloseHandle", &calls.closeHandle);
    lookUp(kernel, "GetVersion", &calls.getVersion);
    lookUp(nt, "NtDeviceIoControlFile", &calls.ntDeviceIoControlFile);
    if (!calls.createFileA || !calls.deviceIoControl || !calls.closeHandle || !calls.getVersion ||
        !calls.ntDeviceIoControlFile)
        return ERROR_PROC_NOT_FOUND;
    gSystemCalls = calls;
    simSetNextOsCalls(&gSystemCalls);
    return 0;
}

const IMAGE_IMPORT_DESCRIPTOR* importTable(HMODULE module) {
    auto base = reinterpret_cast<const BYTE*>(module);
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return nullptr;
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0 || directory.Size == 0) return nullptr;
    return reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
}

DWORD writeSlot(ULONGLONG* slot, void* value) {
    DWORD previous;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous)) return GetLastError();
    *slot = reinterpret_cast<ULONGLONG>(value);
    DWORD ignored;
    VirtualProtect(slot, sizeof *slot, previous, &ignored);
    return 0;
}

// Calls visit(library, function, slot) for every import by name. The names come from the lookup table
// (OriginalFirstThunk), which the loader leaves alone, while the address table beside it holds the bound entries.
template <typename Visit>
DWORD forEachImport(HMODULE module, Visit visit) {
    const IMAGE_IMPORT_DESCRIPTOR* descriptor = importTable(module);
    if (!descriptor) return ERROR_BAD_EXE_FORMAT;
    auto base = reinterpret_cast<BYTE*>(module);
    for (; descriptor->Name != 0; descriptor++) {
        if (descriptor->OriginalFirstThunk == 0) continue;
        const char* library = reinterpret_cast<const char*>(base + descriptor->Name);
        auto names = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + descriptor->OriginalFirstThunk);
        auto slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; names++, slots++) {
            if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
            auto byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            DWORD result = visit(library, reinterpret_cast<const char*>(byName->Name), &slots->u1.Function);
            if (result != 0) return result;
        }
    }
    return 0;
}

std::string moduleDirectory(HMODULE module) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(module, path, sizeof path);
    if (length == 0 || length >= sizeof path) return std::string();
    std::string text(path, length);
    size_t slash = text.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

}  // namespace

DWORD hostPatchImport(HMODULE module, const char* library, const char* function, void* replacement, void** original) {
    bool found = false;
    DWORD result = forEachImport(module, [&](const char* lib, const char* name, ULONGLONG* slot) -> DWORD {
        if (lstrcmpiA(lib, library) != 0 || lstrcmpiA(name, function) != 0) return 0;
        if (original) *original = reinterpret_cast<void*>(*slot);
        found = true;
        return writeSlot(slot, replacement);
    });
    if (result != 0) return result;
    return found ? 0 : ERROR_FILE_NOT_FOUND;
}

DWORD hostPatchModule(HMODULE module, unsigned* patched) {
    unsigned count = 0;
    DWORD result = lookUpSystemCalls();
    if (result == 0) {
        result = forEachImport(module, [&](const char* lib, const char* name, ULONGLONG* slot) -> DWORD {
            for (const Replacement& replacement : kReplacements) {
                if (lstrcmpiA(lib, replacement.library) == 0 && lstrcmpiA(name, replacement.function) == 0) {
                    count++;
                    return writeSlot(slot, replacement.target);
                }
            }
            return 0;
        });
    }
    if (patched) *patched = count;
    return result;
}

DWORD loadSubService(const std::string& path, SubServiceControlFn* control, std::string* message) {
    std::string library = path.empty() ? moduleDirectory(nullptr) + "vlmide.dll" : path;
    // The altered search path is defined only for a full path.
    char full[MAX_PATH];
    DWORD fullLength = GetFullPathNameA(library.c_str(), sizeof full, full, nullptr);
    if (fullLength > 0 && fullLength < sizeof full) library.assign(full, fullLength);
    // The altered search path finds vlstrutl.dll and VLMMDISK.dll beside the DLL rather than beside the program.
    HMODULE module = LoadLibraryExA(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        DWORD error = GetLastError();
        if (message) *message = "cannot load " + library + " (error " + std::to_string(error) + ")";
        return error ? error : ERROR_MOD_NOT_FOUND;
    }
    DWORD result = hostPatchModule(module, nullptr);
    // The CSMI library is a load-time dependency of the sub-service, so it is loaded by now if it is used at all.
    HMODULE csmi = GetModuleHandleA("VLMMDISK.dll");
    if (result == 0 && csmi) result = hostPatchModule(csmi, nullptr);
    if (result != 0) {
        if (message) *message = "cannot patch the imports of " + library + " (error " + std::to_string(result) + ")";
        return result;
    }
    auto entry =
        reinterpret_cast<SubServiceControlFn>(reinterpret_cast<void*>(GetProcAddress(module, "SubServiceControl")));
    if (!entry) {
        if (message) *message = library + " has no SubServiceControl";
        return ERROR_PROC_NOT_FOUND;
    }
    *control = entry;
    if (message) *message = "loaded " + library;
    return 0;
}
