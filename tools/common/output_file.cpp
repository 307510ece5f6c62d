#include "output_file.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "platform/windows_words.h"

#if defined(_WIN32)
#include "vlwin32.h"
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// Attempts at a fresh name before giving up: another writer, or a name someone planted, takes one each.
constexpr int kNameAttempts = 16;

// Beside the target, so that the rename stays within one volume; not ending in .prom, so that the textfile
// collector skips it.
std::string temporaryName(const std::string& path, unsigned process, unsigned attempt) {
    unsigned salt = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%u.%08x.%u.tmp", process, salt, attempt);
    return path + suffix;
}

#if defined(_WIN32)

std::string lastErrorText() { return "error " + windowsErrorText(GetLastError()); }

bool writeReplacingOs(const std::string& path, const std::string& text, std::string* error) {
    std::string temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kNameAttempts && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = temporaryName(path, GetCurrentProcessId(), attempt);
        // CREATE_NEW fails on any existing name, and a reparse point there (a link) is the name, never followed.
        file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS &&
            GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        // The usual cause, said in words: the exporter's folder is not there (or the path names another one).
        if (GetLastError() == ERROR_PATH_NOT_FOUND)
            *error = "cannot write \"" + path + "\": its folder does not exist";
        else
            *error = "cannot create a temporary file beside \"" + path + "\" (" + lastErrorText() + ")";
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        DWORD written = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(text.size() - done, 1u << 20));
        ok = WriteFile(file, text.data() + done, chunk, &written, nullptr) && written == chunk;
        done += written;
    }
    if (!ok) *error = "cannot write \"" + temporary + "\" (" + lastErrorText() + ")";
    if (!CloseHandle(file) && ok) {
        ok = false;
        *error = "cannot write \"" + temporary + "\" (" + lastErrorText() + ")";
    }
    if (ok && !MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        ok = false;
        *error = "cannot rename \"" + temporary + "\" to \"" + path + "\" (" + lastErrorText() + ")";
    }
    if (!ok) DeleteFileA(temporary.c_str());
    return ok;
}

#else

std::string errnoText() { return std::strerror(errno); }

bool writeReplacingOs(const std::string& path, const std::string& text, std::string* error) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        temporary = temporaryName(path, static_cast<unsigned>(getpid()), attempt);
        // O_EXCL with O_CREAT fails on any existing name, a symbolic link included, which is never followed.
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        if (errno == ENOENT)
            *error = "cannot write \"" + path + "\": its folder does not exist";
        else
            *error = "cannot create a temporary file beside \"" + path + "\" (" + errnoText() + ")";
        return false;
    }
    size_t done = 0;
    bool ok = true;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (!ok) *error = "cannot write \"" + temporary + "\" (" + errnoText() + ")";
    if (close(fd) != 0 && ok) {
        ok = false;
        *error = "cannot write \"" + temporary + "\" (" + errnoText() + ")";
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        *error = "cannot rename \"" + temporary + "\" to \"" + path + "\" (" + errnoText() + ")";
    }
    if (!ok) unlink(temporary.c_str());
    return ok;
}

#endif

}  // namespace

bool writeReplacing(const std::string& path, const std::string& text, std::string* error) {
    return writeReplacingOs(path, text, error);
}
