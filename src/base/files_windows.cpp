/*
 * Reads, replaces and appends to files on Windows. read uses a standard stream and so gives fixed
 * reasons; the other failures pass a GetLastError code into systemError, taken before any clean-up
 * call can change it. appendingFile stores its handle as an integer, where -1 is the value of
 * INVALID_HANDLE_VALUE, and a failed writeAll is reported only by replace.
 */
#include <windows.h>

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "base/files.h"

namespace vantrel::files {
namespace {

std::string systemError(const std::string& what, const std::filesystem::path& file, DWORD code) {
    return what + " " + file.string() + ": " + std::system_category().message(static_cast<int>(code));
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Writes all the bytes; false when the system refuses some.
bool writeAll(HANDLE h, std::string_view bytes) {
    while (!bytes.empty()) {
        // WriteFile takes a 32-bit count, so longer data goes in pieces: 0x90000000 bytes, if each
        // piece is taken whole, need three calls, the last for 0x10000000.
        const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace

result<std::string> read(const std::filesystem::path& file) {
    // Binary mode keeps CR LF pairs as they are; text mode would turn them into LF and change the
    // content.
    std::ifstream in(file, std::ios::binary);
    if (!in) return err("open " + file.string() + ": cannot be opened");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return err("read " + file.string() + ": cannot be read");
    return text;
}

result<void> replace(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    HANDLE out = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return err(systemError("create", temporary, ::GetLastError()));
    const bool written = writeAll(out, bytes) && ::FlushFileBuffers(out);
    // Saved before CloseHandle and DeleteFileW, which may set a code of their own; used only when
    // written is false.
    const DWORD writeError = ::GetLastError();
    ::CloseHandle(out);
    if (!written) {
        ::DeleteFileW(temporary.c_str());
        return err(systemError("write", temporary, writeError));
    }
    // The handle must be closed by now: it was opened with share mode 0, so a rename while it was
    // open would be refused.
    if (!::MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        return err(systemError("rename", temporary, code));
    }
    return {};
}

result<appendingFile> appendingFile::create(const std::filesystem::path& file) {
    // Lets others read, write, rename or delete the file while this handle is open; without
    // FILE_SHARE_DELETE a rename would fail.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Emptied (or created) first; then opened with append access alone, so the
    // system places every write at the file's end as it is then.
    HANDLE empty = ::CreateFileW(file.c_str(), GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (empty == INVALID_HANDLE_VALUE) return err(systemError("open", file, ::GetLastError()));
    ::CloseHandle(empty);
    HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, share, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return err(systemError("open", file, ::GetLastError()));
    return appendingFile(reinterpret_cast<std::intptr_t>(h));
}

appendingFile::appendingFile(appendingFile&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

appendingFile& appendingFile::operator=(appendingFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

appendingFile::~appendingFile() { close(); }

void appendingFile::close() {
    if (handle_ != -1) ::CloseHandle(asHandle(handle_));
    handle_ = -1;
}

void appendingFile::write(std::string_view bytes) const {
    if (handle_ != -1) writeAll(asHandle(handle_), bytes);
}

void writeToStandardError(std::string_view bytes) {
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    // GetStdHandle gives null when the process has no standard error, as a windowed program may;
    // the bytes are then dropped.
    if (h != nullptr && h != INVALID_HANDLE_VALUE) writeAll(h, bytes);
}

}  // namespace vantrel::files
