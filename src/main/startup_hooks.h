#pragma once
// Start-up steps that belong to components not yet part of this build.

namespace vantrel {

// Tidies up after a self-update restart; runs before the data folder and the log
// exist. Self-update is not part of this build yet: nothing to tidy.
void afterUpdateCleanUp();

}  // namespace vantrel
