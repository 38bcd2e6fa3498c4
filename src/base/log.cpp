#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "base/files.h"

namespace vantrel::log {
namespace {

std::mutex mu;
// Guarded by mu. No sink: records go to standard error.
std::optional<files::appendingFile> sink;
std::uintmax_t written = 0;  // bytes this run wrote into the sink
std::uintmax_t limit = fileBytes;
std::size_t closingBytes = 0;  // the closing record's length, the same at any time
bool full = false;             // the closing record is written; nothing more goes in

std::tm localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return local;
}

// The record that closes a full file.
std::string fullRecord(std::uintmax_t bytes) {
    return format(
        "log: this file reached its limit of " + std::to_string(bytes) + " bytes; the rest of this run is not logged",
        localNow());
}

void writeLocked(const std::string& record) {
    if (!sink) {
        files::writeToStandardError(record);
        return;
    }
    if (full) return;
    if (written + record.size() + closingBytes > limit) {
        // The closing record always fits: the ones before left room for it.
        full = true;
        const std::string closing = fullRecord(limit);
        sink->write(closing);
        written += closing.size();
        return;
    }
    sink->write(record);
    written += record.size();
}

}  // namespace

std::string bounded(std::string_view text) {
    if (text.size() <= lineBytes) return std::string(text);
    const std::string mark = "\u2026 [cut; " + std::to_string(text.size()) + " bytes in all]";
    std::size_t keep = lineBytes - mark.size();
    // Back to the first byte of a character: continuation bytes are 10xxxxxx.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    std::string out(text.substr(0, keep));
    out += mark;
    return out;
}

std::string format(std::string_view text, std::tm local) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out = stamp;
    out.append(bounded(text));
    if (out.back() != '\n') out += '\n';
    return out;
}

result<void> open(const std::filesystem::path& file, const std::filesystem::path& previous, std::uintmax_t maxBytes) {
    std::error_code kept;
    if (!previous.empty()) {
        std::filesystem::rename(file, previous, kept);
        if (kept == std::errc::no_such_file_or_directory) kept.clear();
    }
    auto opened = files::appendingFile::create(file);
    if (!opened) return std::unexpected(std::move(opened.error()));
    {
        std::lock_guard lock(mu);
        sink = std::move(*opened);
        written = 0;
        limit = maxBytes;
        closingBytes = fullRecord(maxBytes).size();
        full = false;
    }
    if (kept) line("log: the previous log was not kept as " + previous.string() + ": " + kept.message());
    return {};
}

void line(std::string_view text) {
    const std::string record = format(text, localNow());
    std::lock_guard lock(mu);
    writeLocked(record);
}

}  // namespace vantrel::log
