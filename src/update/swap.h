#pragma once
// Putting a verified file in the executable's place so that the path holds a
// runnable program in every state, and repairing at start what an interrupted
// swap or download leaves beside it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/failure.h"

namespace vantrel::update {

// Called between the steps of a swap with the name of the step just done:
// "old-removed", "old-linked", "swapped". Tests end the process there.
using swapStepHook = std::function<void(std::string_view step)>;

// Makes what `fd` names durable: fsync(2) unless a test watches the calls.
using syncCall = std::function<int(int fd)>;

// Which file a descriptor or a name refers to.
struct fileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const fileIdentity&) const = default;
};
std::optional<fileIdentity> identityOf(int fd);
std::optional<fileIdentity> identityAt(const std::filesystem::path& path);  // the name itself, not a link's target

// The file at `executable` gets a second name, the old file (an earlier old file
// goes first), then `fresh` is renamed over `executable`: one atomic step, so
// the path holds the old or the new program, never nothing. Just before the
// rename, `fresh` must still name the file verified (`verified`): otherwise
// nothing is renamed. On failure the path is unchanged and the text is the
// failed call's; the caller deletes `fresh`. The folder is not synced here
// (syncFolder).
result<void> swapIn(const std::filesystem::path& fresh, const std::filesystem::path& executable,
                    const fileIdentity& verified, const swapStepHook& step = {});

// Makes the folder's entries (renames, links, deletions) durable.
result<void> syncFolder(const std::filesystem::path& folder, const syncCall& sync = {});
result<void> syncFile(int fd, const syncCall& sync = {});

// At start, from the running executable's path: when nothing is at the path an
// interrupted swap was to fill (the path itself, or the name without ".old" or
// ".new" when running from one of those), the new file goes there (a run gives
// that name only to a verified download), or else the old file goes back.
// Returns the executable path to use from now on.
std::filesystem::path repairSwap(const std::filesystem::path& running);

// Unless a run (of any process) holds the update lock: deletes the new file and
// the partial downloads beside `executable`, leftovers of a run that ended early
// (a crash, a kill, a close) and never used again.
void removeLeftovers(const std::filesystem::path& executable);

}  // namespace vantrel::update
