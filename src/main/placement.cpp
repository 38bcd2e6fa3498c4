#include "main/placement.h"

#include <array>
#include <limits>

#include "base/ascii.h"
#include "base/files.h"
#include "base/json.h"
#include "main/shortcuts.h"

namespace vantrel {
namespace {

constexpr std::array<std::string_view, 5> keys = {"Left", "Top", "Right", "Bottom", "Maximized"};

bool isInt32(const nlohmann::json& v) {
    // Only integer literals count: 1.0 and 1e2 are fractional syntax.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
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

int edge(const nlohmann::json& object, std::string_view key) {
    const auto* v = json::field(object, key);
    return v ? static_cast<int>(v->get<std::int64_t>()) : 0;
}

// Any member named "Zoom" in any letter case that holds a number; a bad value is 1.
double zoomOf(const nlohmann::json& object) {
    const auto* v = json::field(object, "Zoom");
    return v && v->is_number() ? nearestZoomStep(v->get<double>()) : 1.0;
}

}  // namespace

std::optional<placement> decodePlacement(std::string_view text) {
    const auto decoded = json::decode(text);
    if (!decoded) return std::nullopt;
    if (decoded->is_null()) return placement{};
    if (!decoded->is_object()) return std::nullopt;
    // Every member that names a field, in any letter case, must hold a usable value.
    for (const auto& [name, value] : decoded->items())
        for (const auto key : keys)
            if (ascii::equalsIgnoringCase(name, key) && !validMember(key, value)) return std::nullopt;

    placement p;
    p.Left = edge(*decoded, "Left");
    p.Top = edge(*decoded, "Top");
    p.Right = edge(*decoded, "Right");
    p.Bottom = edge(*decoded, "Bottom");
    const auto* maximized = json::field(*decoded, "Maximized");
    p.Maximized = maximized && maximized->get<bool>();
    p.Zoom = zoomOf(*decoded);
    return p;
}

std::string encodePlacement(const placement& p) {
    nlohmann::ordered_json record;
    record["Left"] = p.Left;
    record["Top"] = p.Top;
    record["Right"] = p.Right;
    record["Bottom"] = p.Bottom;
    record["Maximized"] = p.Maximized;
    if (const double zoom = nearestZoomStep(p.Zoom); zoom != 1.0) record["Zoom"] = zoom;
    return json::encode(record).value();  // integers and a boolean always encode
}

std::optional<placement> loadPlacement(const std::filesystem::path& file) {
    const auto text = files::read(file);
    if (!text) return std::nullopt;  // missing or unreadable, a folder included
    auto p = decodePlacement(*text);
    if (!p || p->width() < 200 || p->height() < 150) return std::nullopt;
    return p;
}

double loadZoom(const std::filesystem::path& file) {
    const auto text = files::read(file);
    if (!text) return 1.0;
    const auto decoded = json::decode(*text);
    return decoded && decoded->is_object() ? zoomOf(*decoded) : 1.0;
}

result<void> savePlacement(const std::filesystem::path& file, const placement& p) {
    return files::replace(file, encodePlacement(p));
}

}  // namespace vantrel
