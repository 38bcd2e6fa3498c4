#pragma once
// The clean-up at every start: repair what an interrupted swap left, after an
// update restart wait for the previous process to end, then delete the
// executable's ".old" file and a leftover ".new".
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/failure.h"

namespace vantrel::update {

struct afterUpdateHooks {
    // The running executable, symbolic links resolved.
    std::function<result<std::filesystem::path>()> executablePath;
    // Waits at most `limit` for `pid` to end when it runs one of `images`.
    std::function<void(int pid, const std::vector<std::filesystem::path>& images, std::chrono::milliseconds limit)>
        waitForProcess;
};

inline constexpr std::chrono::milliseconds afterUpdateWait{20000};

// `arguments`: the command line after the program name. First puts a program
// back at the executable's path when an interrupted swap left none (repairSwap).
// With "--after-update" and a process id (decimal, above 0) as the first two,
// waits for that process when it is a previous copy of this program (the
// executable or its ".old"). Then, in every case, deletes the ".old" file and,
// unless a run holds the update lock, the ".new" file and partial downloads. Every failure is ignored. Returns the
// executable path every later update uses (taken once, here: after a swap the
// kernel no longer names the running file by it).
result<std::filesystem::path> afterUpdate(const std::vector<std::string>& arguments, const afterUpdateHooks& hooks,
                 std::chrono::milliseconds limit = afterUpdateWait);

// The process id an after-update start names, or 0 when it names none.
int afterUpdatePid(const std::vector<std::string>& arguments);

// The executable path followed by ".old" / ".new". A run gives the name ".new"
// only to a download whose size and digest it checked.
std::filesystem::path oldFile(const std::filesystem::path& executable);
std::filesystem::path newFile(const std::filesystem::path& executable);
// ".<name>.new-" beside the executable: a download is written to this followed by
// six characters of its own (mkstemp), a name no other run can take.
std::filesystem::path downloadPrefix(const std::filesystem::path& executable);

}  // namespace vantrel::update
