#pragma once
// Start-up, the main loop and the orderly end of the process.

namespace vantrel {

// Runs the application on the process's first thread, the UI thread. Returns the
// exit status only for the ends that come before the main loop; after the loop
// the process ends itself (status 0) so that detached tasks cannot race the
// destructors of static objects.
int runApp();

}  // namespace vantrel
