#include "base/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "base/ascii.h"

namespace vantrel::json {
namespace {

template <class J>
bool allFinite(const J& value) {
    if (value.is_number_float()) return std::isfinite(value.template get<double>());
    if (value.is_structured()) {
        for (const auto& element : value)
            if (!allFinite(element)) return false;
    }
    return true;
}

// nlohmann writes strings with only the mandatory escapes; add the ones that keep
// the text safe inside an HTML document or a script. These bytes only occur inside
// strings, so replacing them in the whole text is exact.
std::string escapeForScripts(std::string text) {
    // Most texts hold none of these bytes and are kept as they are, uncopied.
    if (!ascii::containsAnyOf(text, "<>&\xE2")) return text;
    std::string out;
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

template <class J>
std::string dumped(const J& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Strings at least this long are checked and copied whole instead of being
// written byte by byte (the strips of video frames, hundreds of KB a second).
constexpr std::size_t longString = 1024;

template <class J>
bool holdsLongString(const J& value) {
    if (value.is_string()) return value.template get_ref<const typename J::string_t&>().size() >= longString;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            if (it.key().size() >= longString || holdsLongString(it.value())) return true;
    } else if (value.is_array()) {
        for (const auto& element : value)
            if (holdsLongString(element)) return true;
    }
    return false;
}

// True when the string is written exactly as it is between quotes: printable
// ASCII without a quote or backslash (base64 text, for one).
bool writtenAsIs(std::string_view text) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20), tilde = _mm_set1_epi8(0x7E);
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        // Signed comparisons: bytes from 0x80 up are negative, so below the space.
        __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpgt_epi8(v, tilde));
        bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (_mm_movemask_epi8(bad) != 0) return false;
    }
#endif
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

template <class J>
void writeString(const typename J::string_t& text, std::string& out) {
    if (writtenAsIs(text)) {
        out += '"';
        out += text;
        out += '"';
    } else {
        out += dumped(J(text));
    }
}

// What dump writes, with long strings that need no escapes copied whole.
template <class J>
void write(const J& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ',';
            writeString<J>(it.key(), out);
            out += ':';
            write(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it != value.begin()) out += ',';
            write(*it, out);
        }
        out += ']';
    } else if (value.is_string()) {
        writeString<J>(value.template get_ref<const typename J::string_t&>(), out);
    } else {
        out += dumped(value);
    }
}

template <class J>
result<std::string> encodeAny(const J& value) {
    if (!allFinite(value)) return err("json: a number is not finite");
    if (!holdsLongString(value)) return escapeForScripts(dumped(value));
    std::string out;
    write(value, out);
    return escapeForScripts(std::move(out));
}

// Copying or writing a decoded value recurses once per level, so a text nested
// far deeper than any Message or file could exhaust the stack of whoever copies
// it. Counts the brackets outside strings; the parser judges the rest.
bool nestedTooDeeply(std::string_view text) {
    constexpr int maxDepth = 64;
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > maxDepth) return true;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return false;
}

int hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = ascii::hexDigitValue(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The parser refuses an escaped UTF-16 surrogate that is not half of a pair; such
// an escape reads as U+FFFD instead (a page's text can hold one). Escapes outside
// strings are left for the parser to refuse.
std::string replaceLoneSurrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!inString) {
            inString = c == '"';
            out += c;
            continue;
        }
        if (c == '"') {
            inString = false;
        } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
            const int unit = hex4(text, i + 2);
            if (unit >= 0xD800 && unit <= 0xDFFF) {
                const bool paired = unit <= 0xDBFF && i + 7 < text.size() && text[i + 6] == '\\' &&
                                    text[i + 7] == 'u' && hex4(text, i + 8) >= 0xDC00 && hex4(text, i + 8) <= 0xDFFF;
                if (paired) {
                    out.append(text.substr(i, 12));
                    i += 11;
                } else {
                    out += "\\ufffd";
                    i += 5;
                }
                continue;
            }
        } else if (c == '\\' && i + 1 < text.size()) {
            out += c;
            out += text[++i];  // an escaped quote or backslash does not end the string
            continue;
        }
        out += c;
    }
    return out;
}

// The parser's own tree builder, with a parse error kept as text instead of
// thrown: a page may post malformed texts at any rate, and an exception costs
// far more than the parse.
struct treeBuilder : nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
    explicit treeBuilder(nlohmann::json& out) : json_sax_dom_parser(out, false) {}
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e) {
        error = e.what();
        return false;
    }
    std::string error;
};

result<nlohmann::json> parseText(std::string_view text) {
    nlohmann::json out;
    treeBuilder builder(out);
    // The tree builder stores members with operator[], so a repeated key keeps its last value.
    if (!nlohmann::json::sax_parse(text, &builder) || !builder.error.empty())
        return err(builder.error.empty() ? std::string("json: not a JSON text") : builder.error);
    return out;
}

}  // namespace

result<std::string> encode(const nlohmann::json& value) { return encodeAny(value); }
result<std::string> encode(const nlohmann::ordered_json& value) { return encodeAny(value); }

result<nlohmann::json> decode(std::string_view text) {
    if (nestedTooDeeply(text)) return err("json: nested too deeply");
    if (text.find("\\u") != std::string_view::npos) return parseText(replaceLoneSurrogates(text));
    return parseText(text);
}

const nlohmann::json* field(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const nlohmann::json* found = nullptr;
    if (auto it = object.find(key); it != object.end()) {
        found = &*it;
    } else {
        for (auto it2 = object.begin(); it2 != object.end(); ++it2) {
            if (ascii::equalsIgnoringCase(it2.key(), key)) {
                found = &*it2;
                break;
            }
        }
    }
    return (found && !found->is_null()) ? found : nullptr;
}

namespace {
const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
}  // namespace

std::string text(const nlohmann::json& object, std::string_view key) {
    const auto* m = member(object, key);
    return (m && m->is_string()) ? m->get<std::string>() : std::string();
}

bool boolean(const nlohmann::json& object, std::string_view key) {
    const auto* m = member(object, key);
    return m && m->is_boolean() && m->get<bool>();
}

bool isTrue(const nlohmann::json& object, std::string_view key) { return boolean(object, key); }

double number(const nlohmann::json& object, std::string_view key) {
    const auto* m = member(object, key);
    return (m && m->is_number()) ? m->get<double>() : 0.0;
}

std::int64_t integer(const nlohmann::json& object, std::string_view key) {
    const auto* m = member(object, key);
    if (!m || !m->is_number()) return 0;
    if (m->is_number_unsigned()) {
        const auto u = m->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (m->is_number_integer()) return m->get<std::int64_t>();
    const double d = std::trunc(m->get<double>());
    // Out-of-range values are clamped rather than left undefined.
    if (!(d >= -9.2e18)) return std::numeric_limits<std::int64_t>::min();
    if (!(d <= 9.2e18)) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(d);
}

}  // namespace vantrel::json
