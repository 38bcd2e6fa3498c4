#pragma once
// Start-up steps that belong to other components.
#include <filesystem>

#include "base/failure.h"

namespace vantrel {

// Repairs what an interrupted update left; after an update restart
// ("--after-update <pid>"), waits for the previous process to end; at every
// start, deletes the executable's ".old" file and a leftover ".new". Runs before
// the data folder, the log and the single-instance check exist, and reports
// nothing. Returns the executable's path, for every update of this process.
result<std::filesystem::path> afterUpdateCleanUp();

}  // namespace vantrel
