#include "update/transfer.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/curl_handle.h"
#include "base/owned_ptr.h"

namespace vantrel::update {
namespace {

using digestContext = ownedPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

// One easy handle with the settings both exchanges share.
curlHandle newHandle(const std::string& address, std::chrono::milliseconds limit, char* errorBuffer) {
    curlHandle handle = newCurlHandle();
    if (!handle) return handle;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, address.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // runs on a task; no SIGALRM
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    return handle;
}

std::string transportText(CURLcode code, const char* errorBuffer) {
    return errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
}

long statusOf(CURL* h) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

struct textSink {
    std::string body;
    std::size_t maxBytes = 0;
    bool tooLarge = false;
};

std::size_t onText(char* data, std::size_t, std::size_t n, void* user) {
    auto* sink = static_cast<textSink*>(user);
    if (sink->body.size() + n > sink->maxBytes) {
        sink->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    sink->body.append(data, n);
    return n;
}

struct fileSink {
    CURL* handle = nullptr;
    int fd = -1;
    EVP_MD_CTX* digest = nullptr;
    std::int64_t cap = 0;
    const pieceHook* onPiece = nullptr;
    std::int64_t received = 0;
    std::int64_t declared = -1;
    bool started = false;
    long badStatus = 0;          // a status other than 200 stopped the transfer
    bool tooLarge = false;       // the body went past the cap
    int writeError = 0;          // errno of a failed write
    bool digestError = false;
};

std::size_t onPiece(char* data, std::size_t, std::size_t n, void* user) {
    auto* sink = static_cast<fileSink*>(user);
    if (!sink->started) {
        sink->started = true;
        const long status = statusOf(sink->handle);
        if (status != 200) {
            sink->badStatus = status;
            return CURL_WRITEFUNC_ERROR;
        }
        curl_off_t length = -1;
        if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            sink->declared = length;
        if (sink->cap > 0 && sink->declared > sink->cap) {
            sink->tooLarge = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (sink->cap > 0 && sink->received + static_cast<std::int64_t>(n) > sink->cap) {
        sink->tooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    // The file first, then the digest, straight from libcurl's buffer.
    for (std::size_t done = 0; done < n;) {
        const ssize_t w = ::write(sink->fd, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            sink->writeError = errno;
            return CURL_WRITEFUNC_ERROR;
        }
        done += static_cast<std::size_t>(w);
    }
    if (EVP_DigestUpdate(sink->digest, data, n) != 1) {
        sink->digestError = true;
        return CURL_WRITEFUNC_ERROR;
    }
    sink->received += static_cast<std::int64_t>(n);
    if (*sink->onPiece) (*sink->onPiece)(sink->received, sink->declared);
    return n;
}

}  // namespace

result<textAnswer> fetchText(const std::string& address, std::chrono::milliseconds limit, std::size_t maxBytes) {
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curlHandle handle = newHandle(address, limit, errorBuffer);
    if (!handle) return err("the HTTP client could not be made");
    textSink sink;
    sink.maxBytes = maxBytes;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onText);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(h);
    if (sink.tooLarge) return err("more than " + std::to_string(maxBytes) + " bytes");
    if (code != CURLE_OK) return err(transportText(code, errorBuffer));
    return textAnswer{statusOf(h), std::move(sink.body)};
}

std::expected<downloaded, downloadFailure> downloadTo(const std::string& address, int fd,
                                                      std::chrono::milliseconds limit, std::int64_t cap,
                                                      const pieceHook& onPieceHook) {
    using failureKind = downloadFailure::kind;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curlHandle handle = newHandle(address, limit, errorBuffer);
    digestContext digest(EVP_MD_CTX_new());
    if (!handle || !digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
        return std::unexpected(downloadFailure{failureKind::transport, "the HTTP client could not be made"});

    fileSink sink;
    sink.handle = handle.get();
    sink.fd = fd;
    sink.digest = digest.get();
    sink.cap = cap;
    sink.onPiece = &onPieceHook;
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(pieceSize));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onPiece);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(h);

    if (sink.badStatus) return std::unexpected(downloadFailure{failureKind::status, {}, sink.badStatus});
    if (sink.writeError)
        return std::unexpected(downloadFailure{failureKind::save, std::strerror(sink.writeError)});
    if (sink.tooLarge)
        return std::unexpected(downloadFailure{
            failureKind::transport, "the file is longer than its declared " + std::to_string(cap) + " bytes"});
    if (sink.digestError) return std::unexpected(downloadFailure{failureKind::transport, "SHA-256 failed"});
    if (code != CURLE_OK) return std::unexpected(downloadFailure{failureKind::transport, transportText(code, errorBuffer)});
    // An empty body never reaches the write hook: its status is checked here.
    if (const long status = statusOf(h); status != 200)
        return std::unexpected(downloadFailure{failureKind::status, {}, status});

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(digest.get(), md, &length) != 1)
        return std::unexpected(downloadFailure{failureKind::transport, "SHA-256 failed"});
    static const char hex[] = "0123456789abcdef";
    downloaded out;
    out.received = sink.received;
    for (unsigned i = 0; i < length; ++i) {
        out.sha256 += hex[md[i] >> 4];
        out.sha256 += hex[md[i] & 15];
    }
    return out;
}

}  // namespace vantrel::update
