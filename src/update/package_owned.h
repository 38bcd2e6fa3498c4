#pragma once
// Whether the executable belongs to the system's package manager, which must
// then be the one to update it.
#include <filesystem>

namespace vantrel::update {

inline constexpr const char* packageDatabase = "/var/lib/dpkg/info";

// True for a path in the system's own program folders (/usr, /bin, /sbin, /lib;
// /usr/local excepted) and for a path that a package's file list (a "*.list" in
// `database`, one path per line) names.
bool packageOwned(const std::filesystem::path& executable, const std::filesystem::path& database);

}  // namespace vantrel::update
