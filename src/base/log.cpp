#include "base/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "base/files.h"

namespace vantrel::log {
namespace {

std::mutex mu;
std::optional<files::appendingFile> sink;  // guarded by mu; none writes to standard error

}  // namespace

std::string format(std::string_view text, std::tm local) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out = stamp;
    out.append(text);
    if (out.back() != '\n') out += '\n';
    return out;
}

result<void> open(const std::filesystem::path& file) {
    auto opened = files::appendingFile::create(file);
    if (!opened) return std::unexpected(std::move(opened.error()));
    std::lock_guard lock(mu);
    sink = std::move(*opened);
    return {};
}

void line(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    const std::string record = format(text, local);
    std::lock_guard lock(mu);
    if (sink) {
        sink->write(record);
    } else {
        files::writeToStandardError(record);
    }
}

}  // namespace vantrel::log
