#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "machine/subservice_loader.h"

namespace {

const char kLibraryName[] = "libvlmide.so";
const DWORD kProcNotFound = 127;

std::string executableDirectory() {
    std::error_code failed;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", failed);
    return failed ? std::string() : self.parent_path().string();
}

// The tools run from build/native/tools/<tool>/ and the tests from build/native/tests/..., while the library is
// built in build/native/src/: beside the program first, then two levels up and into src.
std::string findLibrary() {
    std::string directory = executableDirectory();
    if (directory.empty()) return kLibraryName;
    for (const char* relative : {".", "../../src", "../src"}) {
        std::filesystem::path candidate = std::filesystem::path(directory) / relative / kLibraryName;
        std::error_code failed;
        if (std::filesystem::exists(candidate, failed)) return candidate.lexically_normal().string();
    }
    return kLibraryName;
}

}  // namespace

DWORD loadSubService(const std::string& path, SubServiceControlFn* control, std::string* message) {
    std::string library = path;
    if (library.empty()) {
        const char* fromEnvironment = std::getenv("VLMIDE_LIBRARY");
        library = fromEnvironment && *fromEnvironment ? fromEnvironment : findLibrary();
    }
    // Local: the sub-service's internal names must not bind to anything of the program's.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (message) *message = std::string("cannot load ") + library + ": " + dlerror();
        return ERROR_FILE_NOT_FOUND;
    }
    void* entry = dlsym(handle, "SubServiceControl");
    if (!entry) {
        if (message) *message = library + " has no SubServiceControl";
        dlclose(handle);
        return kProcNotFound;
    }
    *control = reinterpret_cast<SubServiceControlFn>(entry);
    if (message) *message = "loaded " + library;
    return 0;
}
