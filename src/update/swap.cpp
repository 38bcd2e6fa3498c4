/*
 * Replaces the executable through renames inside its own folder and undoes or finishes that work
 * at the next start. swapIn keeps the current program under the old name before the new file takes
 * the path, which is what lets repairSwap find something to put back after an interruption. File
 * identities tie the file that was checked to the name that is renamed. removeLeftovers comes
 * after the repair, since it deletes the new file the repair may need.
 */
#include "update/swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/file_descriptor.h"
#include "update/after_update.h"
#include "update/update_lock.h"

namespace vantrel::update {
namespace {

bool present(const std::filesystem::path& path) {
    struct stat st{};
    // lstat looks at the name itself, so a link whose target is gone still counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

bool nonEmptyFile(const std::filesystem::path& path) {
    struct stat st{};
    // An empty file, a link or a folder under the new name is never moved into place.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool moveInto(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Once the rename succeeded the move counts as done, even when the folder cannot be synced.
    if (::rename(from.c_str(), to.c_str()) != 0) return false;
    (void)syncFolder(to.parent_path());
    return true;
}

fileIdentity identity(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<fileIdentity> identityOf(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return identity(st);
}

std::optional<fileIdentity> identityAt(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return identity(st);
}

result<void> swapIn(const std::filesystem::path& fresh, const std::filesystem::path& executable,
                    const fileIdentity& verified, const swapStepHook& step) {
    // link() fails when the target name exists, so an earlier old file has to go first.
    const auto old = oldFile(executable);
    ::unlink(old.c_str());  // usually not there
    if (step) step("old-removed");
    // A second name, not a rename: the path keeps its file until the new one
    // replaces it in one step.
    if (::link(executable.c_str(), old.c_str()) != 0) {
        // Saved at once, because later calls may overwrite errno.
        const int e = errno;
        // A file system without hard links (FAT, some network shares) gets a copy.
        if (e != EPERM && e != EOPNOTSUPP && e != EMLINK) return err(std::strerror(e));
        std::error_code ec;
        // Without options copy_file refuses an existing target. A copy that fails partway is
        // removed, so no truncated program stays under the old name.
        if (!std::filesystem::copy_file(executable, old, ec)) {
            ::unlink(old.c_str());
            return err(ec ? ec.message() : std::strerror(e));
        }
    }
    if (step) step("old-linked");
    // Only the file whose bytes were checked may take the path.
    if (identityAt(fresh) != verified) {
        ::unlink(old.c_str());
        return err("the downloaded file was changed before it was installed");
    }
    if (::rename(fresh.c_str(), executable.c_str()) != 0) {
        // The text is taken before unlink can change errno.
        const std::string why = std::strerror(errno);
        ::unlink(old.c_str());
        return err(why);
    }
    if (step) step("swapped");
    return {};
}

result<void> syncFile(int fd, const syncCall& sync) {
    if ((sync ? sync(fd) : ::fsync(fd)) != 0) return err(std::strerror(errno));
    return {};
}

result<void> syncFolder(const std::filesystem::path& folder, const syncCall& sync) {
    // A bare name such as "tool" has an empty parent path, which stands for the current folder.
    fileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return err(std::strerror(errno));
    return syncFile(dir.fd, sync);
}

std::filesystem::path repairSwap(const std::filesystem::path& running) {
    std::filesystem::path executable = running;
    const std::string& name = running.native();
    for (const std::string_view suffix : {".old", ".new"}) {
        if (!name.ends_with(suffix)) continue;
        // Running as /opt/tool.old with nothing at /opt/tool makes /opt/tool the path to fill. If
        // /opt/tool exists, the running path is kept, suffix included.
        const std::filesystem::path base = name.substr(0, name.size() - suffix.size());
        // A file named just ".old" leaves a base without a file name, which is no path to restore.
        if (!base.filename().empty() && !present(base)) executable = base;
    }
    // With a program in place nothing is moved; a new file beside it is left for removeLeftovers.
    if (present(executable)) return executable;
    // A run names the new file only once its size and digest were checked and it
    // was synced; a partial download never carries that name.
    if (nonEmptyFile(newFile(executable)) && moveInto(newFile(executable), executable)) return executable;
    // The result is not checked: the path is returned even when nothing could be put there.
    if (present(oldFile(executable))) moveInto(oldFile(executable), executable);
    return executable;
}

void removeLeftovers(const std::filesystem::path& executable) {
    // A run holding the lock is using these files.
    auto lock = updateLock::take(executable);
    // Two cases end here: the lock could not be tried, or another run holds it. Otherwise `lock`
    // lives until the function returns and covers all the deletions below.
    if (!lock || !*lock) return;
    const auto removeFile = [](const std::filesystem::path& path) {
        struct stat st{};
        // A link is removed itself, not its target, and a folder is left alone.
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(path.c_str());
    };
    removeFile(newFile(executable));
    const std::string prefix = downloadPrefix(executable).filename().native();
    std::error_code ec;
    for (std::filesystem::directory_iterator it(executable.parent_path(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string entry = it->path().filename().native();
        // The exact length spares longer names: for ".tool.new-", ".tool.new-a1B2c3" goes and
        // ".tool.new-a1B2c3.txt" stays.
        if (entry.size() == prefix.size() + 6 && entry.starts_with(prefix)) removeFile(it->path());
    }
}

}  // namespace vantrel::update
