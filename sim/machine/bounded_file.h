// Reading a file that a machine file or a tool's option names: a regular file only, and no more bytes than the
// field can use, so that a directory, a device such as /dev/zero or a huge file is refused with its place instead
// of ending the tool or reading without end. Header-only, so that the simulated machine and the tools share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

// The documents the tools read whole (machine files, scripts, saved data sets): far above any real one.
constexpr uint64_t kSimDocumentMaxBytes = 64ull << 20;

// Reads the regular file at path into *bytes when it holds at most maxBytes. Otherwise false, with *why saying what
// the path is: with named, "\"x\" is a directory, not a file", "cannot read \"x\" (no such file)", "\"x\" is
// larger than the 512 bytes the field can use"; without, the same words without the name ("a directory, not a
// file"), for a message that names the path already.
template <typename Bytes>
bool simReadBoundedFile(const std::string& path, uint64_t maxBytes, Bytes* bytes, std::string* why, bool named = true) {
    const std::string quoted = named ? "\"" + path + "\" " : "";
    const std::string is = named ? "is " : "";
    auto fail = [&](const std::string& text) {
        *why = text;
        return false;
    };
    auto cannotRead = [&](const char* reason) {
        return fail("cannot read" + (named ? " \"" + path + "\"" : std::string()) +
                    (*reason ? std::string(" (") + reason + ")" : ""));
    };
    std::error_code ec;
    std::filesystem::file_status status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return cannotRead("no such file");
    if (std::filesystem::is_directory(status)) return fail(quoted + is + "a directory, not a file");
    if (!std::filesystem::is_regular_file(status)) return fail(quoted + is + "not a regular file");
    const std::string tooLarge =
        quoted + is + "larger than the " + std::to_string(maxBytes) + " bytes the field can use";
    uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return cannotRead("");
    if (size > maxBytes) return fail(tooLarge);
    std::ifstream in(path, std::ios::binary);
    if (!in) return cannotRead("");
    // The size may change while the file is read: never more than the bound; one byte over it tells.
    bytes->resize(static_cast<size_t>(size < maxBytes ? size + 1 : maxBytes + 1));
    in.read(reinterpret_cast<char*>(&(*bytes)[0]), static_cast<std::streamsize>(bytes->size()));
    if (in.bad()) return cannotRead("");
    size_t got = static_cast<size_t>(in.gcount());
    if (got > maxBytes) return fail(tooLarge);
    bytes->resize(got);
    return true;
}
