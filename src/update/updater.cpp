#include "update/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/ascii.h"
#include "base/file_descriptor.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "base/url.h"
#include "update/after_update.h"
#include "update/manifest.h"
#include "update/package_owned.h"
#include "update/progress.h"
#include "update/swap.h"
#include "update/transfer.h"
#include "update/version.h"

namespace vantrel::update {
namespace {

// The texts the page shows when a run fails.
std::string didNotLoad(const std::string& why) {
    return "The update information didn\u2019t load (" + why + ").";
}
constexpr const char* unreadable = "The update information couldn\u2019t be read.";
constexpr const char* wrongInformation = "The update information is wrong.";
std::string cannotWrite(const std::filesystem::path& executable) {
    return "Vantrel can\u2019t write to its folder (" + executable.parent_path().native() + "). Move " +
           executable.filename().native() +
           " to a folder of yours (e.g. your home folder), start it from there and update again.";
}
std::string packageManaged(const std::filesystem::path& executable) {
    return "This Vantrel (" + executable.native() +
           ") was installed by the system\u2019s package manager and can\u2019t replace itself. Update it "
           "through the package manager.";
}
std::string downloadFailed(const std::string& why) {
    return "The download failed (" + why + ").";
}
std::string downloadStatus(long status) {
    return "The download failed (" + std::to_string(status) + ").";
}
std::string notSaved(const std::string& why) {
    return "The download couldn\u2019t be saved (" + why + ").";
}
constexpr const char* damaged = "The download is damaged or incomplete. Try again.";
std::string cannotReplace(const std::string& why) {
    return "Vantrel couldn\u2019t replace itself (" + why + ").";
}
constexpr const char* restartByHand = "Updated: close Vantrel and start it again to use the new version.";

// The new file beside the executable: closed on every way out, and deleted
// unless it has taken the executable's place.
struct pendingFile {
    std::filesystem::path path;
    fileDescriptor file{};
    fileDescriptor hold{};  // keeps the file marked as in use until the run ends
    bool created = false;
    bool done = false;

    ~pendingFile() {
        file.reset();
        if (created && !done) ::unlink(path.c_str());
    }

    // A fresh file: whatever was at the path goes first, so that a file with
    // other names (hard links) is never written through.
    bool create() {
        ::unlink(path.c_str());
        file = fileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
        created = static_cast<bool>(file);
        // The mark is on a read-only descriptor of its own: one open for
        // writing would keep the swapped-in file from starting (ETXTBSY).
        if (created) {
            hold = fileDescriptor(
                ::open(("/proc/self/fd/" + std::to_string(file.fd)).c_str(), O_RDONLY | O_CLOEXEC));
            if (hold) holdNewFile(hold.fd);
        }
        return created;
    }

    result<void> finish() {
        const int f = file.release();
        if (::fsync(f) != 0) {
            const int e = errno;
            ::close(f);
            return err(std::strerror(e));
        }
        if (::close(f) != 0) return err(std::strerror(errno));
        return {};
    }
};

}  // namespace

Updater::Updater(updaterSettings settings, updaterHooks hooks)
    : settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      executable_(hooks_.executablePath ? hooks_.executablePath()
                                        : result<std::filesystem::path>(err("the executable's path is unknown"))) {}

Updater::~Updater() {
    if (task_.joinable()) task_.join();
}

std::unique_ptr<Updater> newUpdater(updaterSettings settings, updaterHooks hooks) {
    return std::make_unique<Updater>(std::move(settings), std::move(hooks));
}

bool Updater::running() {
    std::lock_guard lock(mu_);
    return running_;
}

void Updater::state(const char* name, Message extra) {
    Message m = std::move(extra);
    m["t"] = "update";
    m["state"] = name;
    if (hooks_.send) hooks_.send(m);
}

void Updater::abandon() {
    std::lock_guard lock(swapMu_);
    abandoned_ = true;
    if (!pending_.empty()) ::unlink(pending_.c_str());
    pending_.clear();
}

void Updater::startUpdate() {
    {
        std::lock_guard lock(swapMu_);
        if (abandoned_) return;
    }
    {
        std::lock_guard lock(mu_);
        if (running_) return;
        running_ = true;
    }
    if (task_.joinable()) task_.join();  // the previous run has ended; its task is finishing
    task_ = std::thread([this] {
        threads::nameThisThread("update");
        auto outcome = runUpdate();
        {
            std::lock_guard lock(mu_);
            // After a restart this process is closing: no second run.
            if (!restarted_) running_ = false;
        }
        if (!outcome) {
            log::line("update failed: " + outcome.error().text);
            state("error", {{"error", outcome.error().text}});
        }
    });
}

result<void> Updater::runUpdate() {
    state("checking");

    // The manifest, "downloads/app.json" beside the page.
    if (auto page = parseUrl(settings_.pageUrl); !page) return std::unexpected(page.error());
    auto manifestAddress = resolveUrl(settings_.pageUrl, "downloads/app.json");
    if (!manifestAddress) return std::unexpected(manifestAddress.error());
    auto answer = fetchText(*manifestAddress, settings_.manifestLimit, settings_.manifestMaxBytes);
    if (!answer) return err(didNotLoad(answer.error().text));
    auto offer = readManifest(answer->body);
    if (!offer || answer->status != 200 || offer->version.empty() || offer->sha256.empty()) return err(unreadable);

    if (!newerVersion(offer->version, settings_.currentVersion)) {
        state("current");
        return {};
    }
    // "." and ".." would name folders, not a file in "downloads/".
    if (!validFileName(offer->file) || offer->file == "." || offer->file == "..") return err(wrongInformation);

    // The path taken when the updater was made: after a swap whose restart
    // failed, the kernel names the running file by another name or none.
    const auto& executable = executable_;
    if (!executable) return std::unexpected(executable.error());
    if (packageOwned(*executable, settings_.packageDatabase)) return err(packageManaged(*executable));

    pendingFile fresh{newFile(*executable)};
    if (!fresh.create()) return err(cannotWrite(*executable));
    // Known to abandon() until the run ends; a file abandon() deleted is not
    // deleted again (the name may be another's by then).
    struct pendingEntry {
        Updater& updater;
        pendingFile& file;
        ~pendingEntry() {
            std::lock_guard lock(updater.swapMu_);
            if (updater.pending_.empty()) file.created = false;
            updater.pending_.clear();
        }
    };
    {
        std::lock_guard lock(swapMu_);
        if (abandoned_) return {};
        pending_ = fresh.path;
    }
    pendingEntry entry{*this, fresh};

    state("downloading", {{"progress", 0.0}});
    auto downloadAddress = resolveUrl(settings_.pageUrl, "downloads/" + offer->file);
    if (!downloadAddress) return std::unexpected(downloadAddress.error());
    std::optional<progressSteps> steps;
    const std::int64_t size = offer->size;
    auto got = downloadTo(*downloadAddress, fresh.file.fd, settings_.downloadLimit, size > 0 ? size : 0,
                          [&](std::int64_t received, std::int64_t declared) {
                              if (!steps) steps.emplace(declared >= 1 ? declared : size);
                              if (auto fraction = steps->after(received))
                                  state("downloading", {{"progress", *fraction}});
                          },
                          settings_.downloadMaxBytes);
    if (!got) {
        switch (got.error().what) {
            case downloadFailure::kind::status: return err(downloadStatus(got.error().status));
            case downloadFailure::kind::save: return err(notSaved(got.error().text));
            case downloadFailure::kind::transport: return err(downloadFailed(got.error().text));
        }
    }
    if (auto closed = fresh.finish(); !closed) return err(notSaved(closed.error().text));
    if (!ascii::equalsIgnoringCase(got->sha256, offer->sha256) || (size > 0 && got->received != size)) return err(damaged);

    auto step = [&](std::string_view name) {
        if (hooks_.swapStep) hooks_.swapStep(name);
    };
    step("verified");

    // Install: the running file keeps a second name, the old file, and the new
    // one replaces it at the path in one step.
    state("installing");
    {
        std::lock_guard lock(swapMu_);
        if (abandoned_) return {};
        if (auto swapped = swapIn(fresh.path, *executable, step); !swapped)
            return err(cannotReplace(swapped.error().text));
        fresh.done = true;
        pending_.clear();
    }
    syncFolder(executable->parent_path());
    step("synced");

    state("restarting");
    {
        // The window closed meanwhile: the update is in place for the next start.
        std::lock_guard lock(swapMu_);
        if (abandoned_) return {};
    }
    const int self = hooks_.processId ? hooks_.processId() : static_cast<int>(::getpid());
    auto started = hooks_.startProcess ? hooks_.startProcess(*executable, {"--after-update", std::to_string(self)})
                                       : result<int>(err("no way to start a process"));
    if (!started) return err(restartByHand);
    {
        std::lock_guard lock(mu_);
        restarted_ = true;
    }
    std::this_thread::sleep_for(settings_.closeDelay);
    if (hooks_.close) hooks_.close();
    return {};
}

}  // namespace vantrel::update
