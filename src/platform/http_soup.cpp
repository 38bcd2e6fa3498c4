// HTTP exchanges over libsoup 3, which the web engine already loads: the same
// proxy resolver (the desktop's settings) and certificate database as the page.
// Each exchange has its own session on the calling thread, made under a private
// main context, so that nothing is shared between threads and nothing lands on
// the UI thread's context.
#include "platform/http.h"

#include <libsoup/soup.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/glib_ptr.h"
#include "base/thread_name.h"

namespace vantrel::platform::http {
namespace {

using sessionPtr = objectPtr<SoupSession>;
using messagePtr = objectPtr<SoupMessage>;
using streamPtr = objectPtr<GInputStream>;
using cancellablePtr = objectPtr<GCancellable>;

std::mutex authoritiesMu;
std::filesystem::path authorities;  // empty: the system's

// Makes a fresh main context the calling thread's default while it lives.
class privateContext {
public:
    privateContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_.get()); }
    ~privateContext() { g_main_context_pop_thread_default(context_.get()); }
    privateContext(const privateContext&) = delete;
    privateContext& operator=(const privateContext&) = delete;

private:
    contextPtr context_;
};

// Cancels the exchange when its time is up; a watcher thread waits for that
// moment or for the exchange to end first.
class deadline {
public:
    deadline(GCancellable* cancellable, std::chrono::milliseconds limit)
        : watcher_([this, cancellable, limit] {
              threads::nameThisThread("http-deadline");
              std::unique_lock lock(mu_);
              if (!wake_.wait_for(lock, limit, [this] { return ended_; })) {
                  fired_ = true;
                  g_cancellable_cancel(cancellable);
              }
          }) {}
    ~deadline() {
        {
            std::lock_guard lock(mu_);
            ended_ = true;
        }
        wake_.notify_all();
        watcher_.join();
    }
    deadline(const deadline&) = delete;
    deadline& operator=(const deadline&) = delete;

    bool fired() {
        std::lock_guard lock(mu_);
        return fired_;
    }

private:
    std::mutex mu_;
    std::condition_variable wake_;
    bool ended_ = false;
    bool fired_ = false;
    std::thread watcher_;  // last: starts once the members above exist
};

bool isRedirect(unsigned status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address's parsed form when it is an http or https URL with a host.
result<uriPtr> httpAddress(const char* text, GUri* base) {
    GError* raw = nullptr;
    constexpr auto flags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);
    uriPtr parsed(base ? g_uri_parse_relative(base, text, flags, &raw) : g_uri_parse(text, flags, &raw));
    errorPtr error(raw);
    if (!parsed) return err(error ? std::string(error->message) : "not a URL: " + std::string(text));
    const char* scheme = g_uri_get_scheme(parsed.get());
    const char* host = g_uri_get_host(parsed.get());
    if (!scheme || (g_ascii_strcasecmp(scheme, "http") != 0 && g_ascii_strcasecmp(scheme, "https") != 0))
        return err("unsupported address " + std::string(text) + " (only http and https)");
    if (!host || !*host) return err("no host in " + std::string(text));
    return parsed;
}

bool isHttps(GUri* address) { return g_ascii_strcasecmp(g_uri_get_scheme(address), "https") == 0; }

std::string uriText(GUri* address) {
    textPtr text(g_uri_to_string(address));
    return text ? text.get() : "";
}

result<sessionPtr> newSession() {
    // No time-out per read or connection: the deadline bounds the whole exchange.
    sessionPtr session(soup_session_new_with_options("timeout", 0u, "idle-timeout", 0u, nullptr));
    // The bytes as sent: no Accept-Encoding of our own and no decoding, so that a
    // download's length and digest are those of the file on the server.
    soup_session_remove_feature_by_type(session.get(), SOUP_TYPE_CONTENT_DECODER);
    std::filesystem::path file;
    {
        std::lock_guard lock(authoritiesMu);
        file = authorities;
    }
    if (!file.empty()) {
        GError* raw = nullptr;
        objectPtr<GTlsDatabase> database(g_tls_file_database_new(file.c_str(), &raw));
        errorPtr error(raw);
        if (!database)
            return err("the authorities in " + file.native() + " could not be read" +
                       (error ? std::string(": ") + error->message : std::string()));
        soup_session_set_tls_database(session.get(), database.get());
    }
    return session;
}

}  // namespace

result<void> exchange(const request& what, const receiver& to) {
    // The desktop's proxy resolver watches its settings on the main context of
    // the thread that makes it first: made here, before the private context, that
    // is the application's main loop, so later changes of the setting are seen.
    g_proxy_resolver_get_default();
    privateContext context;  // first in, last out: everything below belongs to it
    auto address = httpAddress(what.address.c_str(), nullptr);
    if (!address) return std::unexpected(address.error());
    auto made = newSession();
    if (!made) return std::unexpected(made.error());
    sessionPtr session = std::move(*made);
    if (!session) return err("the HTTP client could not be made");
    cancellablePtr cancellable(g_cancellable_new());
    deadline clock(cancellable.get(), what.limit);
    auto failed = [&](GError* raw) {
        errorPtr error(raw);
        if (clock.fired())
            return err("Operation timed out after " + std::to_string(what.limit.count()) + " milliseconds");
        return err(error ? std::string(error->message) : std::string("the exchange failed"));
    };

    for (int redirects = 0;; ++redirects) {
        messagePtr message(soup_message_new_from_uri(what.method.c_str(), address->get()));
        if (!message) return err("not a usable address: " + uriText(address->get()));
        soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
        GError* raw = nullptr;
        streamPtr body(soup_session_send(session.get(), message.get(), cancellable.get(), &raw));
        if (!body) return failed(raw);
        const unsigned status = soup_message_get_status(message.get());
        SoupMessageHeaders* headers = soup_message_get_response_headers(message.get());

        if (isRedirect(status)) {
            if (const char* location = soup_message_headers_get_one(headers, "Location")) {
                g_input_stream_close(body.get(), nullptr, nullptr);
                if (redirects >= maxRedirects)
                    return err("too many redirects (more than " + std::to_string(maxRedirects) + ")");
                auto next = httpAddress(location, address->get());
                if (!next) return err("a redirect to an unusable address: " + next.error().text);
                if (isHttps(address->get()) && !isHttps(next->get()))
                    return err("a redirect from https to " + uriText(next->get()) + " was refused");
                address = std::move(next);
                continue;
            }
        }

        const std::int64_t declared = soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH
                                          ? static_cast<std::int64_t>(soup_message_headers_get_content_length(headers))
                                          : -1;
        if (to.onHead && !to.onHead(static_cast<long>(status), declared)) return err("stopped");
        if (what.method == "HEAD") {
            g_input_stream_close(body.get(), nullptr, nullptr);
            return {};
        }
        std::vector<char> buffer(pieceSize);
        std::int64_t received = 0;
        for (;;) {
            raw = nullptr;
            const gssize n = g_input_stream_read(body.get(), buffer.data(), buffer.size(), cancellable.get(), &raw);
            if (n < 0) return failed(raw);
            if (n == 0) break;
            received += n;
            if (to.onBody && !to.onBody(std::span<const char>(buffer.data(), static_cast<std::size_t>(n))))
                return err("stopped");
        }
        g_input_stream_close(body.get(), nullptr, nullptr);
        if (declared >= 0 && received < declared)
            return err("the answer ended after " + std::to_string(received) + " of its " + std::to_string(declared) +
                       " bytes");
        return {};
    }
}

void useAuthorities(const std::filesystem::path& file) {
    std::lock_guard lock(authoritiesMu);
    authorities = file;
}

}  // namespace vantrel::platform::http
