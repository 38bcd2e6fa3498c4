// A small program that updates itself the way the application does, for the
// swap test. `update <page URL> [<step>]` runs one update (version 1.8) and ends,
// after a short linger, once the close is asked for; with a step of the swap
// named, the process ends at once there with status 9, as a crash would.
// `--after-update <pid>` is the start of the new copy: it runs the after-update
// clean-up, then writes "<executable>.report" with what it found afterwards.
// `start` is a plain start: the clean-up alone.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "update/after_update.h"
#include "update/updater.h"

using namespace vantrel;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    const auto executable = platform::executablePath();
    if (!executable) return 2;

    if (!args.empty() && args[0] == "--after-update") {
        update::afterUpdateHooks hooks;
        hooks.executablePath = platform::executablePath;
        hooks.waitForProcess = [](int pid, const std::vector<std::filesystem::path>& images,
                                  std::chrono::milliseconds limit) { platform::waitForProcess(pid, images, limit); };
        update::afterUpdate(args, hooks, 10s);
        const int pid = update::afterUpdatePid(args);
        std::ofstream report(executable->native() + ".report.part");
        report << "pid=" << pid << " oldRunning=" << platform::processRunning(pid)
               << " oldFile=" << std::filesystem::exists(update::oldFile(*executable)) << "\n";
        report.close();
        std::filesystem::rename(executable->native() + ".report.part", executable->native() + ".report");
        return 0;
    }

    if (args.size() == 1 && args[0] == "start") {
        update::afterUpdateHooks hooks;
        hooks.executablePath = platform::executablePath;
        return update::afterUpdate({}, hooks) ? 0 : 1;
    }

    if (args.size() < 2 || args.size() > 3 || args[0] != "update") return 2;
    const std::string endAt = args.size() == 3 ? args[2] : "";
    std::mutex mu;
    std::condition_variable changed;
    bool closing = false;
    std::string error;
    update::updaterSettings settings;
    settings.pageUrl = args[1];
    settings.currentVersion = "1.8";
    settings.manifestLimit = 10s;
    settings.downloadLimit = 10s;
    settings.closeDelay = 50ms;
    update::updaterHooks hooks;
    hooks.send = [&](const Message& m) {
        std::printf("%s\n", m.dump().c_str());
        std::fflush(stdout);
        std::lock_guard lock(mu);
        if (m.value("state", "") == "error") error = m.value("error", "?");
        changed.notify_all();
    };
    hooks.close = [&] {
        std::lock_guard lock(mu);
        closing = true;
        changed.notify_all();
    };
    hooks.executablePath = platform::executablePath;
    hooks.startProcess = platform::startProcess;
    hooks.processId = platform::processId;
    hooks.waitForEnd = [](int pid, std::chrono::milliseconds limit) -> std::optional<update::processEnd> {
        const auto ended = platform::waitForChild(pid, limit);
        if (!ended) return std::nullopt;
        return update::processEnd{ended->exited, ended->code};
    };
    hooks.swapStep = [&](std::string_view step) {
        if (step == endAt) std::_Exit(9);
    };
    auto updater = update::newUpdater(std::move(settings), std::move(hooks));
    updater->startUpdate();
    {
        std::unique_lock lock(mu);
        changed.wait(lock, [&] { return closing || !error.empty(); });
    }
    updater.reset();
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Closing takes a moment (the window saves its placement): the new copy
    // must wait for this process to end.
    std::this_thread::sleep_for(400ms);
    return 0;
}
