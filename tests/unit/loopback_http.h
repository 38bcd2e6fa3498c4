#pragma once
// A loopback HTTP/1.1 server for the reachability tests: it records each request
// line and answers as the test's handler says, or not at all.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_server.h"

namespace vantrel::testing {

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
    explicit LoopbackHttp(std::function<httpReply(const httpRequest&)> handler) : handler_(std::move(handler)) {}

    int port() const { return server_.port(); }
    std::string url(const std::string& path = "/") const { return server_.url(path); }
    std::vector<httpRequest> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }
    static int closedPort() { return LoopbackServer::closedPort(); }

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

    bool answer(int client, const httpRequest& request) {
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
        }
        const httpReply reply = handler_(request);
        if (reply.silent) return true;
        std::string answer = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                             "\r\nContent-Length: 2\r\nConnection: close\r\n";
        if (!reply.location.empty()) answer += "Location: " + reply.location + "\r\n";
        answer += "\r\n";
        if (request.method != "HEAD") answer += "ok";
        LoopbackServer::sendAll(client, answer);
        return false;
    }

    std::function<httpReply(const httpRequest&)> handler_;
    std::mutex mu_;
    std::vector<httpRequest> requests_;
    // Last: its thread starts once everything above exists, and stops first.
    LoopbackServer server_{[this](int client, const httpRequest& r) { return answer(client, r); }};
};

}  // namespace vantrel::testing
