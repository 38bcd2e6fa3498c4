#pragma once
// A loopback HTTP/1.1 site for the updater's tests: each path answers with a
// status and a body, with or without a Content-Length (which may also claim
// more than is sent), and may stall part-way through the body. One connection
// at a time; stalled connections stay open until the site goes.
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "loopback_server.h"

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
    void set(const std::string& path, sitePage page) {
        std::lock_guard lock(mu_);
        pages_[path] = std::move(page);
    }
    std::string url(const std::string& path = "/") const { return server_.url(path); }
    static int closedPort() { return LoopbackServer::closedPort(); }
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    bool answer(int client, const httpRequest& request) {
        sitePage page;
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request.path);
            auto it = pages_.find(request.path);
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
        if (LoopbackServer::sendAll(client, answer))
            LoopbackServer::sendAll(client, std::string_view(page.body).substr(0, sent));
        return page.stallAfter != std::string::npos;
    }

    std::mutex mu_;
    std::map<std::string, sitePage> pages_;
    std::vector<std::string> requests_;
    // Last: its thread starts once everything above exists, and stops first.
    LoopbackServer server_{[this](int client, const httpRequest& r) { return answer(client, r); }};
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
