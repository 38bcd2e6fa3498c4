#pragma once
// The process-wide log: one line per record, "YYYY/MM/DD HH:MM:SS text", written
// whole by one writer at a time. Records go to standard error until a file is
// opened, and for the whole run when it cannot be.
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/failure.h"

namespace vantrel::log {

// Empties (or creates) the file and sends every later record there. The file is
// opened for appending, so an earlier instance that still writes into it (a
// second start empties it) continues at the new end instead of past a hole.
result<void> open(const std::filesystem::path& file);

// Writes one record (unbuffered: nothing is lost when the process ends with
// _Exit); a line feed is added when the text lacks one.
void line(std::string_view text);

// Formats one record as it is written, for the local time given.
std::string format(std::string_view text, std::tm local);

}  // namespace vantrel::log
