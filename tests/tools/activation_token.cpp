// Asks the Wayland compositor of $WAYLAND_DISPLAY for an xdg-activation token and
// prints it: the token a launcher hands the application it starts.
#include <wayland-client.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "xdg-activation-v1-client-protocol.h"

namespace {

// Stays null when onGlobal sees no matching global, which main reads as a compositor without the
// protocol.
struct globals {
    xdg_activation_v1* activation = nullptr;
};

// Runs for each global the registry announces. Binding asks for version 1, the lowest, so the bind
// suits whatever version the compositor offers.
void onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    auto* g = static_cast<globals*>(data);
    if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
        g->activation = static_cast<xdg_activation_v1*>(wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}

// libwayland aborts on an event whose listener entry is null, so the removal event needs a
// function even though nothing is done with it.
void onGlobalRemove(void*, wl_registry*, uint32_t) {}

// Copies the text into main's string, because libwayland frees an event's arguments once the
// handler returns.
void onDone(void* data, xdg_activation_token_v1*, const char* token) {
    *static_cast<std::string*>(data) = token;
}

}  // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    globals g;
    const wl_registry_listener registryListener{onGlobal, onGlobalRemove};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &g);
    // Blocks until the compositor has handled the registry request, so the announcements have gone
    // through onGlobal before g.activation is read.
    wl_display_roundtrip(display);
    if (!g.activation) {
        std::fprintf(stderr, "the compositor has no xdg_activation_v1\n");
        return 1;
    }
    std::string token;
    const xdg_activation_token_v1_listener tokenListener{onDone};
    xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(g.activation);
    xdg_activation_token_v1_add_listener(request, &tokenListener, &token);
    xdg_activation_token_v1_set_app_id(request, "app.vantrel.Vantrel");
    xdg_activation_token_v1_commit(request);
    // Each dispatch blocks for events and may run onDone, which fills token and ends the loop. A
    // lost connection returns -1 and ends it with token still empty, hence the exit code 1 below.
    while (token.empty() && wl_display_dispatch(display) >= 0) {
    }
    xdg_activation_token_v1_destroy(request);
    xdg_activation_v1_destroy(g.activation);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (token.empty()) return 1;
    std::printf("%s\n", token.c_str());
    return 0;
}
