#pragma once
// Start-up steps that belong to other components.

namespace vantrel {

// After an update restart ("--after-update <pid>"), waits for the previous
// process to end; at every start, deletes the executable's ".old" file. Runs
// before the data folder, the log and the single-instance check exist, and
// reports nothing.
void afterUpdateCleanUp();

}  // namespace vantrel
