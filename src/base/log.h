#pragma once
// The process-wide log: one line per record, "YYYY/MM/DD HH:MM:SS text", written
// whole by one writer at a time. Records go to standard error until a file is
// opened, and for the whole run when it cannot be.
//
// The log is bounded: a record's text is cut at lineBytes, and a file takes at
// most fileBytes a run; past that, one last record says so and the rest of the
// run is left out (the start of a run is what explains it).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace vantrel::log {

// The most a record's text holds, in bytes; a longer one is cut (see bounded).
inline constexpr std::size_t lineBytes = 4096;
// The most one run writes into the file, in bytes, its closing record included.
inline constexpr std::uintmax_t fileBytes = 8u << 20;

// Empties (or creates) the file and sends every later record there, at most
// limit bytes of them. With `previous`, the file as it is first becomes
// `previous` (replacing it), so the last run's records are kept beside the new
// ones; a file that cannot be kept is noted in the new one. The file is opened
// for appending, so an earlier instance that still writes into it continues at
// its end instead of past a hole.
result<void> open(const std::filesystem::path& file, const std::filesystem::path& previous = {},
                  std::uintmax_t limit = fileBytes);

// Writes one record (unbuffered: nothing is lost when the process ends with
// _Exit); a line feed is added when the text lacks one.
void line(std::string_view text);

// The text as one record holds it: at most lineBytes, a longer one cut at a
// character boundary and ended with a mark that gives its whole length.
std::string bounded(std::string_view text);

// Formats one record as it is written, for the local time given.
std::string format(std::string_view text, std::tm local);

}  // namespace vantrel::log
