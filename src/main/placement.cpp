/*
 * Converts window placements between JSON text and a list with the most recent first and one entry
 * per scale. Loading runs from files::read through json::decode to fromJson, which rejects a
 * record with a bad edge but tolerates a bad Scale or Zoom; saving runs through toJson to
 * files::replace. The remaining functions work on the list alone: remember puts the newest in
 * front, and placementFor relies on that order when no entry has the wanted scale.
 */
#include "main/placement.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/ascii.h"
#include "base/files.h"
#include "base/json.h"
#include "main/shortcuts.h"

namespace vantrel {
namespace {

// The members whose bad value voids a record. Scale and Zoom are not among them, because scaleOf
// and zoomOf put a substitute in place of a bad value.
constexpr std::array<std::string_view, 5> keys = {"Left", "Top", "Right", "Bottom", "Maximized"};

bool isInt32(const nlohmann::json& v) {
    // Only integer literals count: 1.0 and 1e2 are fractional syntax.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
    // The unsigned case has to come first: is_number_integer is also true for unsigned values, and
    // 18446744073709551615 read as a signed 64-bit number would turn into -1 and pass.
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        return n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max();
    }
    return false;
}

bool validMember(std::string_view key, const nlohmann::json& v) {
    if (v.is_null()) return true;
    return key == "Maximized" ? v.is_boolean() : isInt32(v);
}

// The get throws on a value that is not a number, so fromJson must check the members before
// calling this. The cast loses nothing, since isInt32 has limited the range.
int edge(const nlohmann::json& object, std::string_view key) {
    const auto* v = json::field(object, key);
    return v ? static_cast<int>(v->get<std::int64_t>()) : 0;
}

// A Scale of 2 stays 2, while 17 or the string "2" gives 0. What 0 means is left to the caller:
// decodePlacements turns it into 1 for the top-level record and drops any other record that has
// it.
int scaleOf(const nlohmann::json& object) {
    const auto* v = json::field(object, "Scale");
    if (!v) return 1;
    if (!isInt32(*v)) return 0;
    const auto scale = v->get<std::int64_t>();
    return scale >= 1 && scale <= maxScale ? static_cast<int>(scale) : 0;
}

// Any member named "Zoom" in any letter case that holds a number; a bad value is 1.
double zoomOf(const nlohmann::json& object) {
    const auto* v = json::field(object, "Zoom");
    return v && v->is_number() ? nearestZoomStep(v->get<double>()) : 1.0;
}

std::optional<placement> fromJson(const nlohmann::json& decoded) {
    if (decoded.is_null()) return placement{};
    if (!decoded.is_object()) return std::nullopt;
    // Every member that names a field, in any letter case, must hold a usable value.
    for (const auto& [name, value] : decoded.items())
        for (const auto key : keys)
            if (ascii::equalsIgnoringCase(name, key) && !validMember(key, value)) return std::nullopt;

    placement p;
    p.Left = edge(decoded, "Left");
    p.Top = edge(decoded, "Top");
    p.Right = edge(decoded, "Right");
    p.Bottom = edge(decoded, "Bottom");
    const auto* maximized = json::field(decoded, "Maximized");
    p.Maximized = maximized && maximized->get<bool>();
    p.Scale = scaleOf(decoded);
    p.Zoom = zoomOf(decoded);
    return p;
}

nlohmann::ordered_json toJson(const placement& p) {
    nlohmann::ordered_json record;
    record["Left"] = p.Left;
    record["Top"] = p.Top;
    record["Right"] = p.Right;
    record["Bottom"] = p.Bottom;
    record["Maximized"] = p.Maximized;
    record["Scale"] = p.Scale;
    // Rounded to a step before the comparison, so a zoom that lands on 1.0 is left out, and zoomOf
    // reads the missing member as 1.0 again.
    if (const double zoom = nearestZoomStep(p.Zoom); zoom != 1.0) record["Zoom"] = zoom;
    return record;
}

bool keptFor(const placements& saved, int scale) {
    return std::ranges::any_of(saved, [&](const placement& p) { return p.Scale == scale; });
}

}  // namespace

std::optional<placement> decodePlacement(std::string_view text) {
    const auto decoded = json::decode(text);
    if (!decoded) return std::nullopt;
    return fromJson(*decoded);
}

std::string encodePlacement(const placement& p) {
    return json::encode(toJson(p)).value();  // integers and a boolean always encode
}

std::optional<placements> decodePlacements(std::string_view text) {
    const auto decoded = json::decode(text);
    if (!decoded) return std::nullopt;
    auto last = fromJson(*decoded);
    if (!last) return std::nullopt;
    if (last->Scale == 0) last->Scale = 1;
    placements saved{*last};
    // A text of just null has passed fromJson as a default placement, so the type is tested again
    // before a member is looked up.
    const auto* others = decoded->is_object() ? json::field(*decoded, "OtherScales") : nullptr;
    if (!others || !others->is_array()) return saved;
    for (const auto& member : *others) {
        // The top-level record counts too, so at most 7 of the 8 come from the array.
        if (saved.size() == maxPlacements) break;
        if (!member.is_object()) continue;
        const auto p = fromJson(member);
        // With a top-level scale of 1 and members at 2, 2 and 1, only the first 2 is added. The
        // earlier record wins, which is the more recent one in the order encodePlacements writes.
        if (p && p->Scale != 0 && !keptFor(saved, p->Scale)) saved.push_back(*p);
    }
    return saved;
}

std::string encodePlacements(const placements& saved) {
    if (saved.empty()) return encodePlacement(placement{});
    auto record = toJson(saved.front());
    if (saved.size() > 1) {
        // The reference points into record, and ordered_json keeps its members in a vector, so
        // adding another member to record while others is in use could leave it dangling.
        auto& others = record["OtherScales"] = nlohmann::ordered_json::array();
        for (auto it = saved.begin() + 1; it != saved.end(); ++it) {
            // The page's zoom belongs to the file, not to one scale's placement.
            auto other = *it;
            other.Zoom = 1.0;
            others.push_back(toJson(other));
        }
    }
    return json::encode(record).value();
}

std::optional<placement> placementFor(const placements& saved, int scale) {
    const auto kept = std::ranges::find_if(saved, [&](const placement& p) { return p.Scale == scale; });
    if (kept != saved.end()) return *kept;
    if (saved.empty()) return std::nullopt;
    return saved.front();
}

placements remember(placements saved, const placement& p) {
    // Erasing first keeps one entry per scale: scales 1, 2, 3 and a new placement at 2 become 2,
    // 1, 3. When 8 other scales are kept, the list grows to 9 and the last, the least recent, is
    // cut off.
    std::erase_if(saved, [&](const placement& old) { return old.Scale == p.Scale; });
    saved.insert(saved.begin(), p);
    if (saved.size() > maxPlacements) saved.resize(maxPlacements);
    return saved;
}

std::optional<placements> loadPlacements(const std::filesystem::path& file) {
    const auto text = files::read(file);
    if (!text) return std::nullopt;  // missing or unreadable, a folder included
    auto saved = decodePlacements(*text);
    if (!saved) return std::nullopt;
    // Swapped edges give a negative size and go too, as does the 0 by 0 record that
    // encodePlacements writes for an empty list. If the first entry is dropped, the next becomes
    // the one placementFor falls back to.
    std::erase_if(*saved, [](const placement& p) { return p.width() < 200 || p.height() < 150; });
    if (saved->empty()) return std::nullopt;
    return saved;
}

double loadZoom(const std::filesystem::path& file) {
    const auto text = files::read(file);
    if (!text) return 1.0;
    const auto decoded = json::decode(*text);
    return decoded && decoded->is_object() ? zoomOf(*decoded) : 1.0;
}

result<void> savePlacements(const std::filesystem::path& file, const placements& saved) {
    return files::replace(file, encodePlacements(saved));
}

}  // namespace vantrel
