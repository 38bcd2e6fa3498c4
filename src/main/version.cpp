// The version the build gives (CMake's VANTREL_VERSION definition).
#include "main/page_url.h"

#ifndef VANTREL_VERSION
#error "VANTREL_VERSION must name the version"
#endif

namespace vantrel {

constinit const std::string_view appVersion = VANTREL_VERSION;

}  // namespace vantrel
