#pragma once
// Putting a verified file in the executable's place so that the path holds a
// runnable program in every state, and repairing at start what an interrupted
// swap or download leaves beside it.
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/failure.h"

namespace vantrel::update {

// Called between the steps of a swap with the name of the step just done:
// "old-removed", "old-linked", "swapped". Tests end the process there.
using swapStepHook = std::function<void(std::string_view step)>;

// The file at `executable` gets a second name, the old file (an earlier old file
// goes first), then `fresh` is renamed over `executable`: one atomic step, so
// the path holds the old or the new program, never nothing. On failure the path
// is unchanged and the text is the failed call's; the caller deletes `fresh`.
// The folder is not synced here (syncFolder).
result<void> swapIn(const std::filesystem::path& fresh, const std::filesystem::path& executable,
                    const swapStepHook& step = {});

// Makes the folder's entries (renames, links, deletions) durable.
void syncFolder(const std::filesystem::path& folder);

// Marks `fd`, the new file being written, as in use, so that another start's
// clean-up leaves it alone. The mark ends with the process.
void holdNewFile(int fd);

// At start, from the running executable's path: when nothing is at the path an
// interrupted swap was to fill (the path itself, or the name without ".old" or
// ".new" when running from one of those), the verified new file goes there, or
// else the old file goes back. Returns the executable path to use from now on.
std::filesystem::path repairSwap(const std::filesystem::path& running);

// Deletes the new file beside `executable` unless a running download holds it:
// with the executable in place, a new file at start is a leftover of a run that
// ended early (a crash, a kill, a close) and is never used again.
void removeStaleNew(const std::filesystem::path& executable);

}  // namespace vantrel::update
