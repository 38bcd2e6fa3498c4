#pragma once
// A loopback HTTP/1.1 site for the updater's tests: each path answers with a
// status and a body, with or without a Content-Length (which may also claim
// more than is sent), and may stall part-way through the body. One connection
// at a time; stalled connections stay open until the site goes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

struct sitePage {
    sitePage(int s = 200, std::string b = {}, bool declare = true, std::int64_t claimed = -1,
             std::size_t stall = std::string::npos)
        : status(s), body(std::move(b)), declareLength(declare), claimedLength(claimed), stallAfter(stall) {}

    int status = 200;
    std::string body;
    bool declareLength = true;
    std::int64_t claimedLength = -1;   // a Content-Length other than the body's
    std::size_t stallAfter = std::string::npos;  // body bytes sent before the stall
    std::string location;              // a Location header (redirects)
};

class UpdateSite {
public:
    UpdateSite() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0)
            throw std::runtime_error("loopback site: no socket");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~UpdateSite() {
        const char byte = 0;
        (void)!::write(stop_[1], &byte, 1);
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }
    UpdateSite(const UpdateSite&) = delete;
    UpdateSite& operator=(const UpdateSite&) = delete;

    void set(const std::string& path, sitePage page) {
        std::lock_guard lock(mu_);
        pages_[path] = std::move(page);
    }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // A port on which nothing listens (bound once, then released).
    static int closedPort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    bool readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        return !(fds[1].revents & POLLIN);
    }
    static bool sendAll(int fd, const char* data, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= static_cast<std::size_t>(w);
        }
        return true;
    }

    void run() {
        while (readable(listener_)) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                if (!readable(client)) {
                    ::close(client);
                    return;
                }
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<std::size_t>(n));
            }
            const auto space = head.find(' ');
            const auto space2 = head.find(' ', space + 1);
            std::string path = space2 == std::string::npos ? "" : head.substr(space + 1, space2 - space - 1);
            sitePage page;
            {
                std::lock_guard lock(mu_);
                requests_.push_back(path);
                auto it = pages_.find(path);
                page = it == pages_.end() ? sitePage{404, "not here"} : it->second;
            }
            std::string answer = "HTTP/1.1 " + std::to_string(page.status) + " Status\r\nConnection: close\r\n";
            if (page.declareLength)
                answer += "Content-Length: " +
                          std::to_string(page.claimedLength >= 0 ? page.claimedLength
                                                                 : static_cast<std::int64_t>(page.body.size())) +
                          "\r\n";
            if (!page.location.empty()) answer += "Location: " + page.location + "\r\n";
            answer += "\r\n";
            const std::size_t sent = std::min(page.stallAfter, page.body.size());
            if (sendAll(client, answer.data(), answer.size())) sendAll(client, page.body.data(), sent);
            if (page.stallAfter != std::string::npos) {
                held_.push_back(client);
                continue;
            }
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }

    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::vector<int> held_;
    std::mutex mu_;
    std::map<std::string, sitePage> pages_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

// The SHA-256 of some bytes as lower-case hex, as a manifest names it.
inline std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// A whole file's bytes.
inline std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace vantrel::testing
