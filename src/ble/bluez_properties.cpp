/*
 * Reads typed values out of BlueZ's D-Bus dictionaries and takes object paths apart. The property
 * readers go through lookup, which yields null for a missing key, a null dictionary or a type
 * other than the expected one, so callers see an absent property and not an error. The path
 * helpers work on text alone; firstAdapter and findDevice combine both to search the managed
 * objects.
 */
#include "ble/bluez_properties.h"

#include <cctype>

#include "base/ascii.h"
#include "base/ids.h"

namespace vantrel::ble {

// g_variant_lookup_value unwraps a variant before it checks the type, so the same call serves
// property values in an "a{sv}" and the inner dictionaries of an interface table. The result is a
// reference of its own, held by variantPtr.
variantPtr lookup(GVariant* dict, const char* key, const char* type) {
    if (!dict) return nullptr;
    return variantPtr(g_variant_lookup_value(dict, key, G_VARIANT_TYPE(type)));
}

std::optional<std::string> textProperty(GVariant* dict, const char* key) {
    auto v = lookup(dict, key, "s");
    // Properties such as a characteristic's Service are object paths, not strings; both come back
    // as text.
    if (!v) v = lookup(dict, key, "o");
    if (!v) return std::nullopt;
    return std::string(g_variant_get_string(v.get(), nullptr));
}

std::optional<bool> boolProperty(GVariant* dict, const char* key) {
    auto v = lookup(dict, key, "b");
    if (!v) return std::nullopt;
    return g_variant_get_boolean(v.get()) != FALSE;
}

std::optional<int> rssiProperty(GVariant* dict) {
    auto v = lookup(dict, "RSSI", "n");
    if (!v) return std::nullopt;
    return g_variant_get_int16(v.get());
}

std::vector<std::string> textsProperty(GVariant* dict, const char* key) {
    std::vector<std::string> out;
    auto v = lookup(dict, key, "as");
    if (!v) return out;
    const gsize n = g_variant_n_children(v.get());
    for (gsize i = 0; i < n; ++i) {
        variantPtr item(g_variant_get_child_value(v.get(), i));
        out.emplace_back(g_variant_get_string(item.get(), nullptr));
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> bytesProperty(GVariant* dict, const char* key) {
    auto v = lookup(dict, key, "ay");
    if (!v) return std::nullopt;
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(v.get(), &n, 1));
    // A property that is present but empty gives an empty vector, which callers can tell from the
    // nullopt of an absent one.
    if (!data || n == 0) return std::vector<std::uint8_t>{};
    return std::vector<std::uint8_t>(data, data + n);
}

namespace {

std::vector<std::uint8_t> bytesOf(GVariant* v) {
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(v, &n, 1));
    if (!data || n == 0) return {};
    return std::vector<std::uint8_t>(data, data + n);
}

// Calls fn(key entry, bytes) for every entry of a dictionary of the given type
// whose variant holds "ay".
template <class F>
void forEachBytes(GVariant* dict, const char* key, const char* type, F&& fn) {
    auto table = lookup(dict, key, type);
    if (!table) return;
    GVariantIter iter;
    g_variant_iter_init(&iter, table.get());
    while (variantPtr entry{g_variant_iter_next_value(&iter)}) {
        variantPtr k(g_variant_get_child_value(entry.get(), 0));
        variantPtr boxed(g_variant_get_child_value(entry.get(), 1));
        variantPtr value(g_variant_get_variant(boxed.get()));
        if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BYTESTRING)) fn(k.get(), bytesOf(value.get()));
    }
}

}  // namespace

std::optional<std::map<std::uint16_t, std::vector<std::uint8_t>>> manufacturerDataProperty(GVariant* dict) {
    // Looked up here for its presence, as forEachBytes does not report a missing table: nullopt
    // means no such property, an empty map one without usable entries.
    if (!lookup(dict, "ManufacturerData", "a{qv}")) return std::nullopt;
    std::map<std::uint16_t, std::vector<std::uint8_t>> out;
    forEachBytes(dict, "ManufacturerData", "a{qv}",
                 [&](GVariant* k, std::vector<std::uint8_t> bytes) { out[g_variant_get_uint16(k)] = std::move(bytes); });
    return out;
}

std::optional<std::map<std::string, std::vector<std::uint8_t>>> serviceDataProperty(GVariant* dict) {
    if (!lookup(dict, "ServiceData", "a{sv}")) return std::nullopt;
    std::map<std::string, std::vector<std::uint8_t>> out;
    forEachBytes(dict, "ServiceData", "a{sv}", [&](GVariant* k, std::vector<std::uint8_t> bytes) {
        // Keys that are no UUID are dropped. Should two keys normalise to the same text, the later
        // entry replaces the earlier.
        if (auto u = uuidText(g_variant_get_string(k, nullptr))) out[*u] = std::move(bytes);
    });
    return out;
}

// The UUID texts of a list, normalised; entries that are no UUID are dropped.
std::vector<std::string> uuidTexts(const std::vector<std::string>& raw) {
    std::vector<std::string> out;
    for (const auto& u : raw)
        if (auto t = uuidText(u)) out.push_back(std::move(*t));
    return out;
}

std::optional<Address> parseAddress(std::string text) {
    // Six pairs of digits and five separators make 17 characters. Upper-casing then lets
    // "aa:bb:cc:dd:ee:ff" and "AA:BB:CC:DD:EE:FF" reach parseDeviceId as the same text.
    if (text.size() != 17) return std::nullopt;
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return parseDeviceId(text);
}

// BlueZ names device objects "dev_AA_BB_CC_DD_EE_FF".
std::optional<Address> addressFromPath(std::string_view path) {
    // Just the last element counts, so the path of a service below a device gives nullopt.
    const auto slash = path.rfind('/');
    auto leaf = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (!leaf.starts_with("dev_")) return std::nullopt;
    std::string text(leaf.substr(4));
    std::replace(text.begin(), text.end(), '_', ':');
    return parseAddress(text);
}

// For the parent "/org/bluez/hci0", "/org/bluez/hci0/dev_X" is a child, but
// "/org/bluez/hci0/dev_X/service000a" is not, because of its further '/'. Asking for a '/' right
// after the parent keeps out "/org/bluez/hci01/dev_X". The size test comes first and keeps that
// index in range.
bool isChildOf(std::string_view path, std::string_view parent) {
    return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/' &&
           path.find('/', parent.size() + 1) == std::string_view::npos;
}

// Like isChildOf but at any depth; a path is not under itself.
bool isUnder(std::string_view path, std::string_view parent) {
    return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/';
}

// The attribute handle in the last element of a GATT object's path
// ("service000a", "char000b"), which gives the device's order.
std::optional<unsigned long> handleOf(std::string_view path, std::string_view prefix) {
    const auto slash = path.rfind('/');
    auto leaf = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    // Takes one to eight digits, so that the value fits in 32 bits and cannot overflow an unsigned
    // long.
    if (!leaf.starts_with(prefix) || leaf.size() == prefix.size() || leaf.size() > prefix.size() + 8)
        return std::nullopt;
    unsigned long value = 0;
    for (const char c : leaf.substr(prefix.size())) {
        const int digit = ascii::hexDigitValue(c);
        if (digit < 0) return std::nullopt;
        // "service000a" with the prefix "service" runs through 0, 0, 0 and 10; "char001f" ends
        // with 1 * 16 + 15 = 31.
        value = value * 16 + static_cast<unsigned long>(digit);
    }
    return value;
}

std::uint8_t propertyBits(const std::vector<std::string>& flags) {
    static const std::pair<std::string_view, property> table[] = {
        {"broadcast", property::broadcast},
        {"read", property::read},
        {"write-without-response", property::writeWithoutResponse},
        {"write", property::write},
        {"notify", property::notify},
        {"indicate", property::indicate},
        {"authenticated-signed-writes", property::authenticatedSignedWrites},
    };
    // Flags that are not in the table add nothing; "read" and "notify" together give their two
    // bits or-ed.
    std::uint8_t bits = 0;
    for (const auto& f : flags)
        for (const auto& [name, bit] : table)
            if (f == name) bits |= std::to_underlying(bit);
    return bits;
}

bool isObjectPath(const std::string& path) { return g_variant_is_object_path(path.c_str()) != FALSE; }

std::optional<std::string> firstAdapter(GVariant* objects) {
    std::vector<std::string> adapters;
    forEachObject(objects, [&](const std::string& path, GVariant* ifaces) {
        if (auto a = lookup(ifaces, adapterInterface, "a{sv}")) adapters.push_back(path);
    });
    if (adapters.empty()) return std::nullopt;
    // Sorted so that the choice does not hang on the order in which D-Bus lists the objects: with
    // hci1 and hci0 present, hci0 is taken.
    std::sort(adapters.begin(), adapters.end());
    return adapters.front();
}

std::optional<std::string> findDevice(GVariant* objects, const std::string& adapter, Address address) {
    std::optional<std::string> found;
    forEachObject(objects, [&](const std::string& path, GVariant* ifaces) {
        if (found || !isChildOf(path, adapter)) return;
        auto props = lookup(ifaces, deviceInterface, "a{sv}");
        if (!props) return;
        auto text = textProperty(props.get(), "Address");
        // An Address that does not parse is nullopt and so never equals the one sought.
        if (text && parseAddress(*text) == address) found = path;
    });
    return found;
}

// The object BlueZ makes for a device it hears: "dev_AA_BB_CC_DD_EE_FF".
std::string devicePath(const std::string& adapter, Address address) {
    // Just puts the path together, without a look at whether the object exists; addressFromPath is
    // the way back.
    std::string leaf = deviceId(address);
    std::replace(leaf.begin(), leaf.end(), ':', '_');
    return adapter + "/dev_" + leaf;
}

}  // namespace vantrel::ble
