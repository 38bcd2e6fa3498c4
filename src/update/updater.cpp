#include "update/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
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
#include "update/secure_source.h"
#include "update/swap.h"
#include "update/transfer.h"
#include "update/update_lock.h"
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
constexpr const char* didNotStart = "The new version didn\u2019t start; Vantrel kept this version.";
constexpr const char* needsHttps = "Updates need a secure connection to the site (https).";
constexpr const char* anotherRun = "Another Vantrel is already updating this copy. Try again when it has finished.";

// The permission bits the new file gets: the program's it replaces (not the
// umask's), always runnable by its owner, without set-id bits.
mode_t modeFor(const std::filesystem::path& executable) {
    struct stat st{};
    const mode_t old = ::stat(executable.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0755;
    return old | S_IRUSR | S_IXUSR;
}

std::string howItEnded(const processEnd& end) {
    return end.exited ? "exit status " + std::to_string(end.code) : "ended by signal " + std::to_string(end.code);
}

// The download beside the executable: written under a name no other run can
// take, named ".new" only once verified; closed on every way out, and deleted
// unless it has taken the executable's place.
struct pendingFile {
    std::filesystem::path path;  // its name now
    fileDescriptor file{};       // for writing, until finished
    fileDescriptor pin{};        // read-only: keeps the file (and so its identity) while the run lasts
    bool created = false;
    bool done = false;

    ~pendingFile() {
        file.reset();
        if (created && !done) ::unlink(path.c_str());
    }

    bool create(const std::filesystem::path& executable) {
        std::string name = downloadPrefix(executable).native() + "XXXXXX";
        file = fileDescriptor(::mkostemp(name.data(), O_CLOEXEC));
        if (!file) return false;
        path = name;
        created = true;
        // A read-only descriptor: one open for writing would keep the swapped-in
        // file from starting (ETXTBSY).
        pin = fileDescriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        return ::fchmod(file.fd, modeFor(executable)) == 0 && pin && identityOf(pin.fd) == identityOf(file.fd);
    }

    result<void> finish(const syncCall& sync) {
        fileDescriptor f(file.release());
        if (auto synced = syncFile(f.fd, sync); !synced) return synced;
        if (::close(f.release()) != 0) return err(std::strerror(errno));
        return {};
    }
};

}  // namespace

std::string thisMachine() {
    struct utsname name{};
    if (::uname(&name) != 0) return {};
    return name.machine;
}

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
    if (lock_) lock_->removeFile();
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
    log::line("update: checking");

    // The manifest, "downloads/app.json" beside the page.
    auto page = parseUrl(settings_.pageUrl);
    if (!page) return std::unexpected(page.error());
    // What is downloaded here is run: nobody on the way may supply it.
    if (!secureSource(*page)) return err(needsHttps);
    auto manifestAddress = resolveUrl(settings_.pageUrl, "downloads/app.json");
    if (!manifestAddress) return std::unexpected(manifestAddress.error());
    auto answer = fetchText(*manifestAddress, settings_.manifestLimit, settings_.manifestMaxBytes);
    if (!answer) return err(didNotLoad(answer.error().text));
    auto offer = readManifest(answer->body, settings_.machine);
    if (!offer || answer->status != 200 || offer->version.empty() || offer->sha256.empty()) return err(unreadable);

    if (!newerVersion(offer->version, settings_.currentVersion)) {
        log::line("update: up to date (" + offer->version + " offered)");
        state("current");
        return {};
    }
    log::line("update: " + offer->version + " offered (this is " + settings_.currentVersion + ")");
    // "." and ".." would name folders, not a file in "downloads/".
    if (!validFileName(offer->file) || offer->file == "." || offer->file == "..") return err(wrongInformation);

    // The path taken when the updater was made: after a swap whose restart
    // failed, the kernel names the running file by another name or none.
    const auto& executable = executable_;
    if (!executable) return std::unexpected(executable.error());
    if (packageOwned(*executable, settings_.packageDatabase)) return err(packageManaged(*executable));

    // One run per executable, whichever process runs it.
    auto held = updateLock::take(*executable);
    if (!held) return err(cannotWrite(*executable));
    if (!*held) return err(anotherRun);
    updateLock& lock = **held;

    pendingFile fresh;
    if (!fresh.create(*executable)) return err(cannotWrite(*executable));
    // Known to abandon() until the run ends; a file abandon() deleted is not
    // deleted again (the name may be another's by then).
    struct pendingEntry {
        Updater& updater;
        pendingFile& file;
        ~pendingEntry() {
            std::lock_guard lock(updater.swapMu_);
            if (updater.pending_.empty()) file.created = false;
            updater.pending_.clear();
            updater.lock_ = nullptr;
        }
    };
    {
        std::lock_guard guard(swapMu_);
        if (abandoned_) return {};
        pending_ = fresh.path;
        lock_ = &lock;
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
    if (auto closed = fresh.finish(hooks_.sync); !closed) return err(notSaved(closed.error().text));
    if (!ascii::equalsIgnoringCase(got->sha256, offer->sha256) || (size > 0 && got->received != size)) return err(damaged);
    const auto verified = identityOf(fresh.pin.fd);
    if (!verified) return err(notSaved(std::strerror(errno)));
    log::line("update: " + offer->version + " downloaded and verified (" + std::to_string(got->received) + " bytes)");

    auto step = [&](std::string_view name) {
        if (hooks_.swapStep) hooks_.swapStep(name);
    };
    {
        // The name that says "verified" to a start-up repair.
        std::lock_guard guard(swapMu_);
        if (abandoned_) return {};
        const auto verifiedName = newFile(*executable);
        if (identityAt(fresh.path) != *verified) return err(cannotReplace("the download was changed"));
        if (::rename(fresh.path.c_str(), verifiedName.c_str()) != 0) return err(cannotReplace(std::strerror(errno)));
        fresh.path = verifiedName;
        pending_ = verifiedName;
    }
    step("verified");

    // Install: the running file keeps a second name, the old file, and the new
    // one replaces it at the path in one step.
    state("installing");
    {
        std::lock_guard guard(swapMu_);
        if (abandoned_) return {};
        if (auto swapped = swapIn(fresh.path, *executable, *verified, step); !swapped)
            return err(cannotReplace(swapped.error().text));
        fresh.done = true;
        pending_.clear();
    }
    if (auto synced = syncFolder(executable->parent_path(), hooks_.sync); !synced)
        log::line("update: the folder was not synced (" + synced.error().text + ")");
    step("synced");
    log::line("update: " + offer->version + " installed");

    state("restarting");
    {
        // The window closed meanwhile: the update is in place for the next start.
        std::lock_guard guard(swapMu_);
        if (abandoned_) return {};
    }
    // A new version that does not run leaves this one in place: the old file
    // goes back over the path in one step.
    auto keepThisVersion = [&](const std::string& why) -> result<void> {
        log::line("update: the new version did not start (" + why + "); putting " + settings_.currentVersion +
                  " back");
        if (::rename(oldFile(*executable).c_str(), executable->c_str()) != 0) {
            const std::string failed = std::strerror(errno);
            log::line("update: " + settings_.currentVersion + " could not be put back (" + failed + ")");
            return err(cannotReplace(failed));
        }
        (void)syncFolder(executable->parent_path(), hooks_.sync);
        log::line("update: kept " + settings_.currentVersion);
        return err(didNotStart);
    };
    const int self = hooks_.processId ? hooks_.processId() : static_cast<int>(::getpid());
    auto started = hooks_.startProcess ? hooks_.startProcess(*executable, {"--after-update", std::to_string(self)})
                                       : result<int>(err("no way to start a process"));
    if (!started) return keepThisVersion(started.error().text);
    log::line("update: started " + offer->version + " (process " + std::to_string(*started) + ")");
    // The new process waits for this one to end: ending before the close, it failed.
    if (hooks_.waitForEnd) {
        if (const auto ended = hooks_.waitForEnd(*started, settings_.closeDelay))
            return keepThisVersion(howItEnded(*ended));
    } else {
        std::this_thread::sleep_for(settings_.closeDelay);
    }
    {
        std::lock_guard guard(mu_);
        restarted_ = true;
    }
    log::line("update: restarting into " + offer->version);
    if (hooks_.close) hooks_.close();
    return {};
}

}  // namespace vantrel::update
