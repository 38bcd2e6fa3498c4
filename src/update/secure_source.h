#pragma once
// Where an update may come from: the executable it downloads is run, so its
// manifest, digest and bytes must not be open to anyone on the network path.
#include <string_view>

#include "base/url.h"

namespace vantrel::update {

// True for an https page URL, and for http on a loopback address (127.0.0.0/8,
// ::1, localhost), which never leaves the machine: the tests and the demo.
bool secureSource(const url& page);

}  // namespace vantrel::update
