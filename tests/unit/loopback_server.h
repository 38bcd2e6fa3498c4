#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests, one connection at a time: it
// reads each request's head and hands the connection to the test's answer.
// Connections an answer keeps stay open until the server goes. Header-only,
// plain sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vantrel::testing {

struct httpRequest {
    std::string method;
    std::string path;
};

class LoopbackServer {
public:
    // Answers one request on `client`; true keeps the connection open (unanswered
    // or stalled part-way) until the server goes.
    using answerer = std::function<bool(int client, const httpRequest& request)>;

    explicit LoopbackServer(answerer answer) : answer_(std::move(answer)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback();
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            if (listener_ >= 0) ::close(listener_);
            throw std::runtime_error("loopback server: no socket");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }

    ~LoopbackServer() {
        const char byte = 0;
        (void)!::write(stop_[1], &byte, 1);
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // A port on which nothing listens (bound once, then released).
    static int closedPort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback();
        socklen_t length = sizeof address;
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    // Sends every byte; false once the peer has gone.
    static bool sendAll(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (w <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(w));
        }
        return true;
    }

private:
    static sockaddr_in loopback() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    // Waits for the fd to be readable; false when the server is stopping.
    bool readable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        return !(fds[1].revents & POLLIN);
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
            httpRequest request;
            const auto space = head.find(' ');
            const auto space2 = space == std::string::npos ? space : head.find(' ', space + 1);
            if (space2 != std::string::npos) {
                request.method = head.substr(0, space);
                request.path = head.substr(space + 1, space2 - space - 1);
            }
            if (answer_(client, request)) {
                held_.push_back(client);
                continue;
            }
            ::shutdown(client, SHUT_WR);
            ::close(client);
        }
    }

    answerer answer_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::vector<int> held_;  // kept connections, closed when the server stops
    std::thread thread_;
};

}  // namespace vantrel::testing
