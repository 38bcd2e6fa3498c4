#pragma once
// One update at a time per executable, across processes: a lock file beside the
// executable, held (flock) for the whole of a run, and removed by its holder.
#include <filesystem>
#include <optional>

#include "base/failure.h"
#include "base/file_descriptor.h"

namespace vantrel::update {

// ".<name>.update-lock" beside the executable.
std::filesystem::path lockFile(const std::filesystem::path& executable);

class updateLock {
public:
    // Takes the lock without waiting: nothing when another run (of any process)
    // holds it, a failure when the lock file cannot be made or opened.
    static result<std::optional<updateLock>> take(const std::filesystem::path& executable);

    updateLock(updateLock&&) noexcept = default;
    updateLock& operator=(updateLock&&) noexcept = default;
    // Removes the lock file (when it is still this lock's), then lets go.
    ~updateLock();

    // Removes the lock file now but keeps holding the lock until the object goes
    // (the process is ending). Safe to call more than once.
    void removeFile();

private:
    updateLock(std::filesystem::path path, fileDescriptor file) : path_(std::move(path)), file_(std::move(file)) {}

    std::filesystem::path path_;
    fileDescriptor file_;
    bool removed_ = false;
};

}  // namespace vantrel::update
