#include "main/startup_hooks.h"

namespace vantrel {

void afterUpdateCleanUp() {}

}  // namespace vantrel
