#include "update/update_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantrel::update {
namespace {

// Whether `path` still names the file open at `fd`.
bool stillNamed(const std::filesystem::path& path, int fd) {
    struct stat opened{}, named{};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

}  // namespace

std::filesystem::path lockFile(const std::filesystem::path& executable) {
    return executable.parent_path() / ("." + executable.filename().native() + ".update-lock");
}

result<std::optional<updateLock>> updateLock::take(const std::filesystem::path& executable) {
    const auto path = lockFile(executable);
    // A holder removes the file before it lets go: a file opened just before that
    // is locked in vain, and the next attempt makes a new one.
    for (int attempt = 0; attempt < 20; ++attempt) {
        fileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        // Another user's lock file in a shared folder: reading is enough to lock it.
        if (!file && errno == EACCES) file = fileDescriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file) return err(std::strerror(errno));
        if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return std::optional<updateLock>();
            return err(std::strerror(errno));
        }
        if (stillNamed(path, file.fd)) return std::optional<updateLock>(updateLock(path, std::move(file)));
    }
    return err("the update lock keeps changing");
}

updateLock::~updateLock() {
    removeFile();
}

void updateLock::removeFile() {
    if (removed_ || !file_) return;
    removed_ = true;
    if (stillNamed(path_, file_.fd)) ::unlink(path_.c_str());
}

}  // namespace vantrel::update
