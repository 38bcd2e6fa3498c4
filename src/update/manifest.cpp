/*
 * Turns the manifest's JSON into a plain struct and checks the form of file names. Reading goes
 * from the whole document to one offer, the machine's own before the platform's, and then to that
 * offer's members. Wrong types end the reading with a failure, while absent members keep their
 * empty or zero defaults.
 */
#include "update/manifest.h"

#include <limits>

#include "base/json.h"

namespace vantrel::update {
namespace {

result<std::string> textMember(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* value = json::field(object, key);
    // An absent member is a success with an empty text, so an offer without a Version comes back
    // with an empty version.
    if (!value) return std::string();
    if (!value->is_string()) return err("the member " + std::string(key) + " is not a text");
    return value->get<std::string>();
}

}  // namespace

result<manifest> readManifest(std::string_view body, std::string_view machine) {
    auto decoded = json::decode(body);
    if (!decoded) return std::unexpected(decoded.error());
    if (!decoded->is_object()) return err("the manifest is not a JSON object");
    manifest m;
    std::string member(platformMember);
    const nlohmann::json* offer = nullptr;
    if (!machine.empty()) {
        const std::string forMachine = member + "-" + std::string(machine);
        // `member` changes only on a hit, so the failure text below names the member that was
        // really read. For "x86_64" the first try is "linux-x86_64", then "linux".
        if ((offer = json::field(*decoded, forMachine))) member = forMachine;
    }
    if (!offer) offer = json::field(*decoded, member);
    // No offer is not a failure: the caller gets empty texts and size 0.
    if (!offer) return m;
    if (!offer->is_object()) return err("the member " + member + " is not an object");

    auto version = textMember(*offer, "Version");
    auto file = textMember(*offer, "File");
    auto sha256 = textMember(*offer, "Sha256");
    if (!version) return std::unexpected(version.error());
    if (!file) return std::unexpected(file.error());
    if (!sha256) return std::unexpected(sha256.error());
    m.version = std::move(*version);
    m.file = std::move(*file);
    m.sha256 = std::move(*sha256);

    if (const nlohmann::json* size = json::field(*offer, "Size")) {
        // Must be tested before is_number_integer, which is also true for unsigned numbers: 2^63
        // would otherwise skip the range check and turn negative.
        if (size->is_number_unsigned()) {
            const auto value = size->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return err("the member Size is too large");
            m.size = static_cast<std::int64_t>(value);
        } else if (size->is_number_integer()) {
            m.size = size->get<std::int64_t>();
        } else {
            return err("the member Size is not an integer");
        }
    }
    return m;
}

bool validFileName(std::string_view name) {
    if (name.empty()) return false;
    // Ranges compared by hand do not depend on the locale, as isalnum would.
    for (const char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace vantrel::update
