#pragma once
// The updater's two HTTP exchanges (through the platform's HTTP client): the
// manifest, read into memory with a cap, and the download, streamed to a file
// and hashed in one pass.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/failure.h"

namespace vantrel::update {

// The size of the one buffer a download streams through.
inline constexpr std::size_t pieceSize = 65536;
// The most a download may be, whatever the manifest says: without a `Size`
// nothing else would stop a server from filling the disk.
inline constexpr std::int64_t maxDownloadBytes = std::int64_t{1} << 30;

struct textAnswer {
    long status = 0;
    std::string body;
};

// GET `address`: redirects followed, no headers of our own, `limit` for the whole
// exchange. A body longer than `maxBytes` ends the exchange as a failure. The
// failure text is the HTTP client's (or says the body was too large).
result<textAnswer> fetchText(const std::string& address, std::chrono::milliseconds limit, std::size_t maxBytes);

struct downloadFailure {
    enum class kind { transport, status, save } what;
    std::string text;  // transport and save: the underlying text
    long status = 0;   // status: the HTTP status
};

struct downloaded {
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::int64_t received = 0;
};

// Called after each piece with the bytes received so far and the response's
// declared content length (-1 when none).
using pieceHook = std::function<void(std::int64_t received, std::int64_t declared)>;

// GET `address` and write its body to `fd` while hashing it (SHA-256) in the same
// pass, through one buffer of pieceSize bytes. With `cap` > 0 (the manifest's
// size), a body longer than `cap` bytes is cut off as a transport failure, and
// so is one longer than `maxBytes` whatever `cap` is. A status other than 200
// stops the transfer before any of its body is written.
std::expected<downloaded, downloadFailure> downloadTo(const std::string& address, int fd,
                                                      std::chrono::milliseconds limit, std::int64_t cap,
                                                      const pieceHook& onPiece,
                                                      std::int64_t maxBytes = maxDownloadBytes);

}  // namespace vantrel::update
