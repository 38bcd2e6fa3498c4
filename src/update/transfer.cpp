/*
 * Runs both exchanges through receivers whose callbacks judge the head first and then each piece,
 * and return false to end the transfer. As a callback can only say stop, the reason is kept in a
 * local variable and turned into a failure after the exchange returns. For a download each piece
 * goes through the limit check, the file, the digest and the caller's hook in that order, so the
 * digest covers exactly the bytes written.
 */
#include "update/transfer.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/owned_ptr.h"
#include "platform/http.h"

namespace vantrel::update {
namespace {

using digestContext = ownedPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

static_assert(pieceSize == platform::http::pieceSize, "a download streams through the client's pieces");

// Why a download stopped before the client's own end.
struct downloadStop {
    long badStatus = 0;      // a status other than 200
    bool tooLong = false;    // the body went past `cap`
    bool tooLarge = false;   // the body went past `maxBytes`
    int writeError = 0;      // errno of a failed write
    bool digestError = false;
};

bool writeAll(int fd, std::span<const char> data, int& error) {
    for (std::size_t done = 0; done < data.size();) {
        // write may take fewer bytes than asked, so each round goes on from `done`; a call
        // interrupted by a signal is simply repeated.
        const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

result<textAnswer> fetchText(const std::string& address, std::chrono::milliseconds limit, std::size_t maxBytes) {
    textAnswer answer;
    bool tooLarge = false;
    platform::http::receiver to;
    to.onHead = [&](long status, std::int64_t) {
        // Every status is let through here, so a 404 page arrives as a successful answer and the
        // caller has to look at `status`.
        answer.status = status;
        return true;
    };
    to.onBody = [&](std::span<const char> piece) {
        // Checked before appending, so the body in memory never grows past `maxBytes`; exactly
        // `maxBytes` is still accepted.
        if (answer.body.size() + piece.size() > maxBytes) {
            tooLarge = true;
            return false;
        }
        answer.body.append(piece.data(), piece.size());
        return true;
    };
    const auto done = platform::http::exchange({"GET", address, limit}, to);
    // Comes before the client's own result, so the caller reads the real reason for the stop.
    if (tooLarge) return err("more than " + std::to_string(maxBytes) + " bytes");
    if (!done) return std::unexpected(done.error());
    return answer;
}

// The caller keeps `fd`: it is not synced, rewound or closed here, and after a failure the bytes
// already written stay in the file.
std::expected<downloaded, downloadFailure> downloadTo(const std::string& address, int fd,
                                                      std::chrono::milliseconds limit, std::int64_t cap,
                                                      const pieceHook& onPieceHook, std::int64_t maxBytes) {
    using failureKind = downloadFailure::kind;
    digestContext digest(EVP_MD_CTX_new());
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(downloadFailure{failureKind::transport, "SHA-256 failed"});

    downloadStop stop;
    std::int64_t received = 0;
    std::int64_t declared = -1;
    // A body may not pass the manifest's size, nor the most a download may be.
    auto overLimit = [&](std::int64_t length) {
        // With a cap of 1000, a length of 1001 sets tooLong. With a cap of 0 only `maxBytes`
        // counts. A length of -1, when none was declared, passes both tests.
        if (cap > 0 && length > cap) stop.tooLong = true;
        else if (maxBytes > 0 && length > maxBytes) stop.tooLarge = true;
        return stop.tooLong || stop.tooLarge;
    };
    platform::http::receiver to;
    to.onHead = [&](long status, std::int64_t length) {
        if (status != 200) {
            stop.badStatus = status;
            return false;
        }
        declared = length;
        // Refuses an oversized file by its declared length, before any body arrives. The pieces
        // are still counted, as the length may be absent.
        return !overLimit(declared);
    };
    to.onBody = [&](std::span<const char> piece) {
        // Counts the piece before it is written, so no byte past a limit reaches the file.
        if (overLimit(received + static_cast<std::int64_t>(piece.size()))) return false;
        // The file first, then the digest, from the same buffer.
        if (!writeAll(fd, piece, stop.writeError)) return false;
        if (EVP_DigestUpdate(digest.get(), piece.data(), piece.size()) != 1) {
            stop.digestError = true;
            return false;
        }
        // Advanced only after both the write and the digest succeeded, so the hook never reports
        // bytes that are not in the file.
        received += static_cast<std::int64_t>(piece.size());
        if (onPieceHook) onPieceHook(received, declared);
        return true;
    };
    const auto done = platform::http::exchange({"GET", address, limit}, to);

    // The recorded reasons are tested before `done`, because they say more exactly why a callback
    // ended the transfer. The client's own error is reported only when no callback recorded one.
    if (stop.badStatus) return std::unexpected(downloadFailure{failureKind::status, {}, stop.badStatus});
    if (stop.writeError) return std::unexpected(downloadFailure{failureKind::save, std::strerror(stop.writeError)});
    if (stop.tooLong)
        return std::unexpected(downloadFailure{
            failureKind::transport, "the file is longer than its declared " + std::to_string(cap) + " bytes"});
    if (stop.tooLarge)
        return std::unexpected(downloadFailure{
            failureKind::transport, "the file is longer than " + std::to_string(maxBytes) +
                                        " bytes, the most an update may be"});
    if (stop.digestError) return std::unexpected(downloadFailure{failureKind::transport, "SHA-256 failed"});
    if (!done) return std::unexpected(downloadFailure{failureKind::transport, done.error().text});

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finishing the digest ends its use, so this comes after the last piece and only on the
    // success path.
    if (EVP_DigestFinal_ex(digest.get(), md, &length) != 1)
        return std::unexpected(downloadFailure{failureKind::transport, "SHA-256 failed"});
    static const char hex[] = "0123456789abcdef";
    downloaded out;
    out.received = received;
    for (unsigned i = 0; i < length; ++i) {
        // High half first: the byte 0xA7 gives "a" (10) and then "7". SHA-256 has 32 bytes, hence
        // 64 digits.
        out.sha256 += hex[md[i] >> 4];
        out.sha256 += hex[md[i] & 15];
    }
    return out;
}

}  // namespace vantrel::update
