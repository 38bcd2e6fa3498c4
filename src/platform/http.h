#pragma once
// One HTTP exchange for the core's clients (the reachability probe, the update's
// manifest and download): the platform's HTTP stack behind plain C++, so that
// it follows the desktop's proxy and certificate settings as the web view does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "base/failure.h"

namespace vantrel::platform::http {

// The largest piece handed to onBody.
inline constexpr std::size_t pieceSize = 65536;
// Redirects followed before the exchange fails.
inline constexpr int maxRedirects = 20;

struct request {
    std::string method = "GET";  // "GET" or "HEAD"
    std::string address;         // an http or https URL
    std::chrono::milliseconds limit{8000};  // the whole exchange, redirects and body included
};

// What the caller does with the answer. Each returns false to stop the exchange
// (the exchange then fails with the text "stopped"; the caller knows why).
struct receiver {
    // Once, for the final answer after redirects: its status and its declared
    // length (-1 when it declares none).
    std::function<bool(long status, std::int64_t declared)> onHead;
    // Each piece of the body, in order, at most pieceSize bytes.
    std::function<bool(std::span<const char> piece)> onBody;
};

// Sends the request on the calling thread and blocks until the answer's body has
// been read, the limit has passed or a receiver stopped. Redirects (301, 302,
// 303, 307, 308) are followed to http and https addresses only, and never from
// https to http. No cookies, no headers of our own, no content decoding; the
// desktop's proxy settings; certificates verified against the system's
// authorities. Any HTTP answer is success; failures carry a readable text.
result<void> exchange(const request& what, const receiver& to);

// For tests: verify servers against the authorities in this PEM file instead of
// the system's; an empty path goes back to the system's.
void useAuthorities(const std::filesystem::path& file);

}  // namespace vantrel::platform::http
