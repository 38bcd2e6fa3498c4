// What BlueZ sends over the bus, as GVariant values built from any bytes: the
// backend's property readers on every property dictionary, and its object-path
// parsing on every path, as the backend walks them.
//
// Input: one byte choosing the shape, then the value in GVariant's serialised
// form. GDBus hands the backend values in normal form, so the bytes are read as
// untrusted and brought to normal form first.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "ble/bluez_properties.h"

using namespace vantrel::ble;

namespace {

const char* const adapterPath = "/org/bluez/hci0";

// Every key the backend reads, with every reader, as a property dictionary (a{sv}).
void readDictionary(GVariant* props) {
    static const char* const keys[] = {"Address", "Name", "UUIDs", "RSSI", "Connected", "ServicesResolved",
                                       "Powered", "Discovering", "Primary", "UUID", "Service", "Flags",
                                       "Value"};
    for (const char* key : keys) {
        if (auto text = textProperty(props, key)) {
            (void)parseAddress(*text);
            (void)addressFromPath(*text);
        }
        (void)boolProperty(props, key);
        auto texts = textsProperty(props, key);
        (void)uuidTexts(texts);
        (void)propertyBits(texts);
        (void)bytesProperty(props, key);
    }
    (void)rssiProperty(props);
}

void readPath(const std::string& path) {
    (void)addressFromPath(path);
    (void)isChildOf(path, adapterPath);
    (void)isUnder(path, adapterPath);
    (void)handleOf(path, "service");
    (void)handleOf(path, "char");
}

// a{sa{sv}}: the interfaces of one object, each with its properties.
void readInterfaces(GVariant* ifaces) {
    GVariantIter iter;
    g_variant_iter_init(&iter, ifaces);
    const gchar* name = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "{&s@a{sv}}", &name, &props)) {
        readDictionary(props);
        g_variant_unref(props);
    }
}

struct shape {
    const char* type;
    void (*read)(GVariant*);
};

const shape shapes[] = {
    // GetManagedObjects' answer.
    {"a{oa{sa{sv}}}",
     [](GVariant* v) {
         GVariantIter iter;
         g_variant_iter_init(&iter, v);
         const gchar* path = nullptr;
         GVariant* ifaces = nullptr;
         while (g_variant_iter_next(&iter, "{&o@a{sa{sv}}}", &path, &ifaces)) {
             readPath(path);
             readInterfaces(ifaces);
             g_variant_unref(ifaces);
         }
     }},
    // PropertiesChanged.
    {"(sa{sv}as)",
     [](GVariant* v) {
         const gchar* iface = nullptr;
         GVariant* props = nullptr;
         g_variant_get(v, "(&s@a{sv}@as)", &iface, &props, nullptr);
         readDictionary(props);
         g_variant_unref(props);
     }},
    // InterfacesAdded.
    {"(oa{sa{sv}})",
     [](GVariant* v) {
         const gchar* path = nullptr;
         GVariant* ifaces = nullptr;
         g_variant_get(v, "(&o@a{sa{sv}})", &path, &ifaces);
         readPath(path);
         readInterfaces(ifaces);
         g_variant_unref(ifaces);
     }},
    // One property dictionary.
    {"a{sv}", readDictionary},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A GLib precondition the readers break is a finding, not a log line.
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const shape& s = shapes[data[0] % (sizeof shapes / sizeof shapes[0])];
    // GLib's own, aligned copy, freed with the value.
    gpointer copy = g_memdup2(data + 1, size - 1);
    GVariant* raw = g_variant_new_from_data(G_VARIANT_TYPE(s.type), copy, size - 1, FALSE, g_free, copy);
    GVariant* value = g_variant_get_normal_form(raw);
    g_variant_unref(raw);
    s.read(value);
    g_variant_unref(value);
    return 0;
}
