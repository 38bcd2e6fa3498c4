#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: it records each request line and
// answers as the test's handler says, or not at all. Header-only, plain sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::testing {

struct httpRequest {
    std::string method;
    std::string path;
};

struct httpReply {
    int status = 200;
    std::string location;  // adds a Location header when set
    bool silent = false;   // keep the connection open and never answer

    static httpReply answer(int status, std::string location = {}) {
        return httpReply{status, std::move(location), false};
    }
    static httpReply never() { return httpReply{0, {}, true}; }
};

class LoopbackHttp {
public:
    explicit LoopbackHttp(std::function<httpReply(const httpRequest&)> handler)
        : handler_(std::move(handler)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

    ~LoopbackHttp() {
        const char byte = 0;
        (void)!::write(stop_[1], &byte, 1);
        thread_.join();
        for (int fd : held_) ::close(fd);
        ::close(listener_);
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<httpRequest> requests() {
        std::lock_guard lock(mu_);
        return requests_;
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

private:
    static const char* reason(int status) {
        switch (status) {
            case 200: return "OK";
            case 302: return "Found";
            case 404: return "Not Found";
            case 503: return "Service Unavailable";
            default: return "Status";
        }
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
            char buffer[1024];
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
            const auto space2 = head.find(' ', space + 1);
            if (space != std::string::npos && space2 != std::string::npos) {
                request.method = head.substr(0, space);
                request.path = head.substr(space + 1, space2 - space - 1);
            }
            {
                std::lock_guard lock(mu_);
                requests_.push_back(request);
            }
            const httpReply reply = handler_(request);
            if (reply.silent) {
                held_.push_back(client);
                continue;
            }
            std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                                 "\r\nContent-Length: 2\r\nConnection: close\r\n";
            if (!reply.location.empty()) answer += "Location: " + reply.location + "\r\n";
            answer += "\r\n";
            if (request.method != "HEAD") answer += "ok";
            (void)!::write(client, answer.data(), answer.size());
            ::close(client);
        }
    }

    std::function<httpReply(const httpRequest&)> handler_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    int port_ = 0;
    std::vector<int> held_;  // silent connections, closed when the server stops
    std::mutex mu_;
    std::vector<httpRequest> requests_;
    std::thread thread_;
};

}  // namespace vantrel::testing
