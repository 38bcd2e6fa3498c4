/*
 * Parses, resolves, rebuilds and compares URLs on top of GLib's GUri. parseUrl copies the GUri
 * into a plain url through fromGUri, which lower-cases the scheme and drops a default port, so
 * sameSite can compare parsed URLs without knowing about default ports. Components stay
 * percent-encoded from parsing on, and url::text escapes only what may not stand as it is.
 */
#include "base/url.h"

#include <glib.h>

#include "base/glib_ptr.h"

namespace vantrel {
namespace {

std::string str(const char* s) { return s ? std::string(s) : std::string(); }

// Takes over the error and frees it, so the caller must not touch it afterwards.
std::string errorText(GError* error) {
    std::string text = error ? error->message : "invalid URL";
    if (error) g_error_free(error);
    return text;
}

// Non-strict parsing tolerates what browsers tolerate (e.g. spaces); ENCODED keeps
// the components percent-encoded as given so nothing is decoded twice.
constexpr auto parseFlags = GUriFlags(G_URI_FLAGS_PARSE_RELAXED | G_URI_FLAGS_ENCODED);

// A port equal to the scheme's default names no port, as browsers report it.
int defaultPort(const std::string& scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    // Neither a real port nor the -1 GLib gives for none, so a URL of another scheme keeps the
    // port it names.
    return -2;
}

url fromGUri(GUri* u) {
    url r;
    textPtr scheme(g_ascii_strdown(g_uri_get_scheme(u), -1));
    r.scheme = str(scheme.get());
    r.host = str(g_uri_get_host(u));
    r.port = g_uri_get_port(u);
    if (r.port == defaultPort(r.scheme)) r.port = -1;
    r.path = str(g_uri_get_path(u));
    if (const char* q = g_uri_get_query(u)) {
        r.query = q;
        r.hasQuery = true;
    }
    if (const char* f = g_uri_get_fragment(u)) {
        r.fragment = f;
        r.hasFragment = true;
    }
    r.userinfo = str(g_uri_get_userinfo(u));
    return r;
}

// Percent-escapes every byte outside the characters a URL component may carry as
// they are; existing escapes are kept.
std::string escape(std::string_view s, std::string_view allowed) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const bool unreserved = g_ascii_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
        // The size test keeps both look-ahead reads inside the text. "%2F" stays as it is, while
        // "%zz" becomes "%25zz" and a lone "%" at the end becomes "%25".
        const bool keptEscape = c == '%' && i + 2 < s.size() &&
                                g_ascii_isxdigit(s[i + 1]) && g_ascii_isxdigit(s[i + 2]);
        // Bytes from 0x80 up are escaped whatever `allowed` holds: "é", the bytes C3 A9, becomes
        // "%C3%A9".
        if (unreserved || keptEscape || (c < 0x80 && allowed.find(static_cast<char>(c)) != std::string_view::npos)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

constexpr std::string_view subDelims = "!$&'()*+,;=";

}  // namespace

std::string url::hostWithPort() const {
    // The host is stored without brackets, and a colon in it marks an IPv6 address: "::1" with
    // port 8080 gives "[::1]:8080".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port >= 0) h += ":" + std::to_string(port);
    return h;
}

std::string url::text() const {
    std::string out = scheme + ":";
    const std::string pchar = std::string(subDelims) + ":@/";
    if (!host.empty() || scheme == "http" || scheme == "https" || scheme == "file") {
        out += "//";
        if (!userinfo.empty()) out += escape(userinfo, std::string(subDelims) + ":") + "@";
        out += host.find(':') != std::string::npos ? "[" + host + "]"
                                                   : escape(host, subDelims);
        if (port >= 0) out += ":" + std::to_string(port);
    }
    out += escape(path, pchar);
    if (hasQuery) out += "?" + escape(query, pchar + "?");
    if (hasFragment) out += "#" + escape(fragment, pchar + "?");
    return out;
}

result<url> parseUrl(std::string_view text) {
    const std::string copy(text);
    GError* error = nullptr;
    uriPtr u(g_uri_parse(copy.c_str(), parseFlags, &error));
    if (!u) return err(errorText(error));
    return fromGUri(u.get());
}

result<std::string> resolveUrl(std::string_view base, std::string_view reference) {
    const std::string b(base), r(reference);
    GError* error = nullptr;
    textPtr out(g_uri_resolve_relative(b.c_str(), r.c_str(), parseFlags, &error));
    if (!out) return err(errorText(error));
    return std::string(out.get());
}

bool sameHost(std::string_view a, std::string_view b) {
    textPtr fa(g_utf8_casefold(a.data(), static_cast<gssize>(a.size())));
    textPtr fb(g_utf8_casefold(b.data(), static_cast<gssize>(b.size())));
    return std::string_view(fa.get()) == std::string_view(fb.get());
}

bool sameSite(const url& a, const url& b) {
    return a.scheme == b.scheme && sameHost(a.hostWithPort(), b.hostWithPort());
}

}  // namespace vantrel
