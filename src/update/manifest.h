#pragma once
// The update manifest ("downloads/app.json"): the offer for this platform.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace vantrel::update {

// The member of the manifest's top-level object read on this platform.
inline constexpr std::string_view platformMember = "linux";

struct manifest {
    std::string version;  // dotted decimal numbers
    std::string file;     // a file name in the site's "downloads/" folder
    std::string sha256;   // 64 hexadecimal digits, either case
    std::int64_t size = 0;  // 0 or less: the length is not compared
};

// Reads one JSON value. The offer is the member for this platform and `machine`
// (the processor, as uname names it: "linux-x86_64", "linux-aarch64") when the
// manifest has one, else the platform's plain member. Member names match exactly
// first, then without regard to case; null counts as absent; a member of the
// wrong JSON type (or a size that is not a 64-bit integer) fails. Other members
// are ignored.
result<manifest> readManifest(std::string_view body, std::string_view machine = {});

// "^[A-Za-z0-9._-]+$"
bool validFileName(std::string_view name);

}  // namespace vantrel::update
