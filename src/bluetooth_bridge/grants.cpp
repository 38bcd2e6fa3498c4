/*
 * Turns the table of device grants into JSON text and back, and applies one origin's reads and
 * changes to the file holding it. A change loads the whole table, edits this origin's list and
 * writes the table back, under one lock from read to write so that calls on one object cannot lose
 * each other's changes. Grants pass through tidy both when added and when read, so ids and
 * services can be compared as plain text. A list's order is its age: a renewed grant moves to the
 * end, and trimming takes from the front.
 */
#include "bluetooth_bridge/grants.h"

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"

namespace vantrel {
namespace {

// The longest prefix of text of at most max bytes that does not end inside a
// UTF-8 sequence.
std::string cutUtf8(std::string text, std::size_t max) {
    if (text.size() <= max) return text;
    // text[end] is the first byte cut off; while it is a continuation byte, the cut would split a
    // character. With max 248 and a three-byte character at bytes 247 to 249, end steps back to
    // 247 and the whole character goes.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// The grant in its kept form, or nothing when its id is no device id.
std::optional<deviceGrant> tidy(deviceGrant g) {
    const auto address = parseDeviceId(g.id);
    if (!address) return std::nullopt;
    deviceGrant out{deviceId(*address), cutUtf8(std::move(g.name), maxGrantNameBytes), {}};
    for (const auto& s : g.services) {
        auto u = uuidText(s);
        // Repeats are skipped before the bound is checked, so only distinct services count towards
        // it.
        if (!u || std::find(out.services.begin(), out.services.end(), *u) != out.services.end()) continue;
        if (out.services.size() == maxGrantServices) break;
        out.services.push_back(std::move(*u));
    }
    return out;
}

std::optional<deviceGrant> decodeGrant(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    deviceGrant g{json::text(entry, "id"), json::text(entry, "name"), {}};
    if (const auto* services = json::field(entry, "services")) {
        if (!services->is_array()) return std::nullopt;
        for (const auto& s : *services) {
            // One unreadable service drops the whole entry: leaving out just that text could empty
            // the list, and an empty list stands for every service.
            if (!s.is_string() || !uuidText(s.get<std::string>())) return std::nullopt;
            g.services.push_back(s.get<std::string>());
        }
    }
    return tidy(std::move(g));
}

// Keeps the last `max` entries of a list.
template <class T>
void keepLatest(std::vector<T>& list, std::size_t max) {
    if (list.size() > max) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(max));
}

}  // namespace

std::string encodeGrants(const grantTable& table) {
    nlohmann::ordered_json origins = nlohmann::ordered_json::object();
    for (const auto& [origin, grants] : table) {
        auto& list = origins[origin] = nlohmann::ordered_json::array();
        for (const auto& g : grants)
            list.push_back(nlohmann::ordered_json{{"id", g.id}, {"name", g.name}, {"services", g.services}});
    }
    auto text = json::encode(nlohmann::ordered_json{{"origins", origins}});
    return text ? *text : std::string("{\"origins\":{}}");
}

grantTable decodeGrants(std::string_view text) {
    grantTable table;
    auto decoded = json::decode(text);
    if (!decoded || !decoded->is_object()) return table;
    const auto* origins = json::field(*decoded, "origins");
    if (!origins || !origins->is_object()) return table;
    for (const auto& [origin, entries] : origins->items()) {
        if (origin.empty() || !entries.is_array()) continue;
        std::vector<deviceGrant> grants;
        for (const auto& entry : entries) {
            auto g = decodeGrant(entry);
            if (!g) continue;
            // A repeated device counts once, where it came last.
            std::erase_if(grants, [&](const deviceGrant& x) { return x.id == g->id; });
            grants.push_back(std::move(*g));
        }
        keepLatest(grants, maxGrants);
        // An origin left without usable grants is not stored, so it takes none of the maxOrigins
        // places.
        if (!grants.empty()) table[origin] = std::move(grants);
        if (table.size() == maxOrigins) break;
    }
    return table;
}

deviceGrants::deviceGrants(std::filesystem::path file, std::string origin)
    : file_(std::move(file)), origin_(std::move(origin)) {}

grantTable deviceGrants::load() {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    if (ec || size > maxGrantFileBytes) return {};
    auto text = files::read(file_);
    return text ? decodeGrants(*text) : grantTable{};
}

result<void> deviceGrants::save(const grantTable& table) { return files::replace(file_, encodeGrants(table)); }

std::vector<deviceGrant> deviceGrants::list() {
    std::lock_guard lock(mu_);
    auto table = load();
    auto it = table.find(origin_);
    return it == table.end() ? std::vector<deviceGrant>{} : std::move(it->second);
}

result<void> deviceGrants::grant(deviceGrant g) {
    auto kept = tidy(std::move(g));
    if (!kept) return err("not a device id");
    std::lock_guard lock(mu_);
    auto table = load();
    // This may create the origin's list as the 17th. The loop below then removes the first other
    // origin in text order, since no age is kept between origins.
    auto& grants = table[origin_];
    if (auto it = std::find_if(grants.begin(), grants.end(), [&](const deviceGrant& x) { return x.id == kept->id; });
        it != grants.end()) {
        if (kept->name.empty()) kept->name = it->name;
        auto services = std::move(it->services);
        // Earlier services keep their places and new ones fill what is left: with 63 kept and two
        // new, the first is added and the second left out.
        for (auto& s : kept->services)
            if (std::find(services.begin(), services.end(), s) == services.end() && services.size() < maxGrantServices)
                services.push_back(std::move(s));
        kept->services = std::move(services);
        grants.erase(it);
    }
    grants.push_back(std::move(*kept));
    keepLatest(grants, maxGrants);
    // A new origin beyond the bound takes the place of another one.
    while (table.size() > maxOrigins) table.erase(table.begin()->first == origin_ ? std::next(table.begin()) : table.begin());
    return save(table);
}

result<void> deviceGrants::forget(std::string_view id) {
    const auto address = parseDeviceId(id);
    if (!address) return {};
    const std::string key = deviceId(*address);
    std::lock_guard lock(mu_);
    auto table = load();
    auto it = table.find(origin_);
    if (it == table.end()) return {};
    // When nothing was removed, the file is not written.
    if (std::erase_if(it->second, [&](const deviceGrant& x) { return x.id == key; }) == 0) return {};
    if (it->second.empty()) table.erase(it);
    return save(table);
}

}  // namespace vantrel
