#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace vantrel::log {
namespace {

std::mutex mu;
int fileFd = -1;  // guarded by mu; -1 writes to standard error

void writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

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
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return err(std::string("open ") + file.string() + ": " + std::strerror(errno));
    std::lock_guard lock(mu);
    if (fileFd >= 0) ::close(fileFd);
    fileFd = fd;
    return {};
}

void line(std::string_view text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const std::string record = format(text, local);
    std::lock_guard lock(mu);
    writeAll(fileFd >= 0 ? fileFd : STDERR_FILENO, record);
}

}  // namespace vantrel::log
