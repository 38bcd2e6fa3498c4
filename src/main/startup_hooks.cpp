/*
 * Connects the platform's process functions to the update component's hooks and runs its clean-up
 * with this process's command line.
 */
#include "main/startup_hooks.h"

#include "platform/process.h"
#include "update/after_update.h"

namespace vantrel {

result<std::filesystem::path> afterUpdateCleanUp() {
    update::afterUpdateHooks hooks;
    hooks.executablePath = platform::executablePath;
    // The wait's result is dropped, so this hook reports no outcome.
    hooks.waitForProcess = [](int pid, const std::vector<std::filesystem::path>& images,
                              std::chrono::milliseconds limit) { (void)platform::waitForProcess(pid, images, limit); };
    return update::afterUpdate(platform::commandLineArguments(), hooks);
}

}  // namespace vantrel
