#include "update/swap.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file_descriptor.h"
#include "update/after_update.h"

namespace vantrel::update {
namespace {

bool present(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

bool nonEmptyFile(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool moveInto(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    syncFolder(to.parent_path());
    return true;
}

}  // namespace

result<void> swapIn(const std::filesystem::path& fresh, const std::filesystem::path& executable,
                    const swapStepHook& step) {
    const auto old = oldFile(executable);
    ::unlink(old.c_str());  // usually not there
    if (step) step("old-removed");
    // A second name, not a rename: the path keeps its file until the new one
    // replaces it in one step.
    if (::link(executable.c_str(), old.c_str()) != 0) {
        const int e = errno;
        // A file system without hard links (FAT, some network shares) gets a copy.
        if (e != EPERM && e != EOPNOTSUPP && e != EMLINK) return err(std::strerror(e));
        std::error_code ec;
        if (!std::filesystem::copy_file(executable, old, ec)) {
            ::unlink(old.c_str());
            return err(ec ? ec.message() : std::strerror(e));
        }
    }
    if (step) step("old-linked");
    if (::rename(fresh.c_str(), executable.c_str()) != 0) {
        const std::string why = std::strerror(errno);
        ::unlink(old.c_str());
        return err(why);
    }
    if (step) step("swapped");
    return {};
}

void syncFolder(const std::filesystem::path& folder) {
    fileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.fd);
}

void holdNewFile(int fd) {
    (void)::flock(fd, LOCK_EX | LOCK_NB);
}

std::filesystem::path repairSwap(const std::filesystem::path& running) {
    std::filesystem::path executable = running;
    const std::string& name = running.native();
    for (const std::string_view suffix : {".old", ".new"}) {
        if (!name.ends_with(suffix)) continue;
        const std::filesystem::path base = name.substr(0, name.size() - suffix.size());
        if (!base.filename().empty() && !present(base)) executable = base;
    }
    if (present(executable)) return executable;
    // A new file only ever reaches the swap after its size and digest were
    // checked (and it was synced); with nothing at the path it is that file.
    if (nonEmptyFile(newFile(executable)) && moveInto(newFile(executable), executable)) return executable;
    if (present(oldFile(executable))) moveInto(oldFile(executable), executable);
    return executable;
}

void removeStaleNew(const std::filesystem::path& executable) {
    const auto path = newFile(executable);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    if (S_ISREG(st.st_mode)) {
        fileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!file) return;
        // Held: a download of a running copy is writing it.
        if (::flock(file.fd, LOCK_EX | LOCK_NB) != 0) return;
        struct stat opened{};
        if (::fstat(file.fd, &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) return;
    }
    ::unlink(path.c_str());
}

}  // namespace vantrel::update
