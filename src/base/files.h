#pragma once
// The core's file access, one implementation per operating system
// (files_posix.cpp, files_windows.cpp). Failures read "<what> <file>: <reason>".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace vantrel::files {

// The whole content of a file; a failure when it cannot be opened or read (a
// folder included).
result<std::string> read(const std::filesystem::path& file);

// Writes the file whole: a temporary "<file>.tmp" beside it, flushed to disk, then
// renamed over the old one, so an interrupted write never leaves half a file and
// the name never points at an unwritten one. The temporary file never stays.
result<void> replace(const std::filesystem::path& file, std::string_view bytes);

// A file written only at its end, unbuffered, by one owner.
class appendingFile {
public:
    // Empties (or creates) the file. Every write lands at the file's end as it is
    // then, so when another process empties the file meanwhile, writing continues
    // at the new end instead of past a hole.
    static result<appendingFile> create(const std::filesystem::path& file);

    appendingFile(appendingFile&& other) noexcept;
    appendingFile& operator=(appendingFile&& other) noexcept;
    appendingFile(const appendingFile&) = delete;
    appendingFile& operator=(const appendingFile&) = delete;
    ~appendingFile();

    // Writes all the bytes; a failure to write loses them silently.
    void write(std::string_view bytes) const;

private:
    explicit appendingFile(std::intptr_t handle) : handle_(handle) {}
    void close();
    std::intptr_t handle_;  // the system's handle; -1 when none
};

// Writes all the bytes to standard error, unbuffered.
void writeToStandardError(std::string_view bytes);

}  // namespace vantrel::files
