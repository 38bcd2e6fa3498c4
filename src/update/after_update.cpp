/*
 * Settles the files around the executable at start-up, in a fixed order. The path is asked for
 * once, repairSwap decides which path counts from then on, the process named on the command line
 * gets time to end, and the old file and other leftovers go last. The sibling names that the swap
 * and the clean-up look for are also derived here, so both agree on them.
 */
#include "update/after_update.h"

#include <charconv>
#include <climits>

#include "update/swap.h"

namespace vantrel::update {

std::filesystem::path oldFile(const std::filesystem::path& executable) {
    return executable.native() + ".old";
}

std::filesystem::path newFile(const std::filesystem::path& executable) {
    return executable.native() + ".new";
}

std::filesystem::path downloadPrefix(const std::filesystem::path& executable) {
    // For /opt/app/tool this gives /opt/app/.tool.new-
    return executable.parent_path() / ("." + executable.filename().native() + ".new-");
}

int afterUpdatePid(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || arguments[0] != "--after-update") return 0;
    const std::string& text = arguments[1];
    long long pid = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no leading blank or plus sign and stops at the first non-digit, so "12x"
    // leaves `at` short of `end`.
    const auto [at, error] = std::from_chars(text.data(), end, pid);
    // Only a whole decimal number naming one process: 0 and negative ids name
    // groups of processes.
    if (error != std::errc() || at != end || pid <= 0 || pid > INT_MAX) return 0;
    return static_cast<int>(pid);
}

result<std::filesystem::path> afterUpdate(const std::vector<std::string>& arguments, const afterUpdateHooks& hooks,
                                          std::chrono::milliseconds limit) {
    if (!hooks.executablePath) return err("the executable's path is unknown");
    const auto running = hooks.executablePath();
    if (!running) return running;
    // Must come before the deletions: the old file may be the only program left to put back.
    const auto executable = repairSwap(*running);
    if (const int pid = afterUpdatePid(arguments); pid > 0 && hooks.waitForProcess)
        hooks.waitForProcess(pid, {executable, oldFile(executable)}, limit);
    std::error_code ignored;
    std::filesystem::remove(oldFile(executable), ignored);
    removeLeftovers(executable);
    return executable;
}

}  // namespace vantrel::update
