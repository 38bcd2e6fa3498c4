/*
 * Reads, replaces and appends to files through POSIX calls, and turns a failed call into a failure
 * text built from errno. read and replace hold their descriptor in a fileDescriptor, so an early
 * return still closes it, while appendingFile keeps its own as an integer and closes it itself.
 * Writing goes through writeAll, whose false result replace reports and the appending and
 * standard-error writers drop.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/file_descriptor.h"
#include "base/files.h"

namespace vantrel::files {
namespace {

// Reads errno when called, so it must run before another system call can overwrite the value.
std::string systemError(const std::string& what, const std::filesystem::path& file) {
    return what + " " + file.string() + ": " + std::system_category().message(errno);
}

// Writes all the bytes; false when the system refuses some.
bool writeAll(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part: if 6 of 10 bytes go, the next call sends 4 from offset 6. A
        // signal before any byte moved just repeats the call, and a return of 0 ends the loop
        // instead of spinning.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

result<std::string> read(const std::filesystem::path& file) {
    fileDescriptor in{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!in) return err(systemError("open", file));
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(systemError("read", file));  // a folder included
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

result<void> replace(const std::filesystem::path& file, std::string_view bytes) {
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    auto failed = [&](const char* what) {
        // The text is built before unlink, which may change errno.
        auto failure = err(systemError(what, temporary));
        ::unlink(temporary.c_str());
        return failure;
    };

    fileDescriptor out{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (!out) return err(systemError("create", temporary));
    if (!writeAll(out.fd, bytes)) return failed("write");
    // On disk before the rename, so the name never points at an unwritten file.
    if (::fsync(out.fd) != 0 || ::close(out.release()) != 0) return failed("write");
    if (::rename(temporary.c_str(), file.c_str()) != 0) return failed("rename");
    return {};
}

result<appendingFile> appendingFile::create(const std::filesystem::path& file) {
    // O_APPEND moves to the file's current end for each write; O_TRUNC alone empties it only once,
    // here.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return err(systemError("open", file));
    return appendingFile(fd);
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
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

void appendingFile::write(std::string_view bytes) const {
    if (handle_ >= 0) writeAll(static_cast<int>(handle_), bytes);
}

void writeToStandardError(std::string_view bytes) { writeAll(STDERR_FILENO, bytes); }

}  // namespace vantrel::files
