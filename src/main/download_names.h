#pragma once
// The names of the files the page downloads: cleaned of what a file name must not
// hold, numbered when the name is taken, and the texts the download bar shows.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

// The most bytes a cleaned name has, short of the file systems' 255 with room
// for a number and the partial file's suffix.
inline constexpr std::size_t maxDownloadNameBytes = 200;
// Names are numbered up to "name (999).ext"; past that the download is refused.
inline constexpr unsigned maxDownloadNumber = 999;

// The name a download is saved under, from the one the server or the link
// suggests: path separators become "_", control and direction-changing
// characters are dropped, bytes that are not UTF-8 become "_", leading dots
// (a hidden file, "..") and trailing dots and spaces go, and a long name is cut
// to maxDownloadNameBytes keeping its extension. "download" when nothing is left.
std::string cleanDownloadName(std::string_view suggested);

// The name with " (n)" before its extension: "report (1).pdf",
// "backup (2).tar.gz", "README (3)". n == 0 gives the name itself.
std::string numberedName(std::string_view name, unsigned n);

// The first of name, "name (1)", "name (2)" … that taken() does not claim;
// nothing when every number up to maxDownloadNumber is taken.
std::optional<std::string> freeDownloadName(std::string_view name,
                                            const std::function<bool(const std::string&)>& taken);

// The file a download is written to until it is whole, beside the final one.
std::string partialName(std::string_view name);

// A size as the bar shows it: "512 bytes", "1.5 kB", "12.0 MB" (powers of 1000).
std::string sizeText(std::uint64_t bytes);
// "1.5 MB of 3.0 MB", or the bytes received alone when the total is unknown (0).
std::string progressText(std::uint64_t received, std::uint64_t total);

}  // namespace vantrel
