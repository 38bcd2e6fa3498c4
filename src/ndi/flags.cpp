/*
 * Keeps one task's flags behind a single mutex, and nothing here undoes a stop.
 */
#include "ndi/flags.h"

namespace vantrel::ndi {

bool ndiFlags::running() const {
    std::lock_guard lock(mu_);
    return on_;
}

void ndiFlags::stop() {
    std::lock_guard lock(mu_);
    on_ = false;
}

void ndiFlags::want(bool wanted) {
    std::lock_guard lock(mu_);
    wanted_ = wanted;
}

bool ndiFlags::isWanted() const {
    std::lock_guard lock(mu_);
    return wanted_ && on_;
}

void ndiFlags::setZoom(float zoom) {
    std::lock_guard lock(mu_);
    zoom_ = zoom;
    zoomSet_ = true;
}

std::pair<bool, float> ndiFlags::takeZoom() {
    std::lock_guard lock(mu_);
    const std::pair<bool, float> taken{zoomSet_, zoom_};
    // Cleared under the same lock as the read, so a zoom set just afterwards stays for the next
    // call.
    zoomSet_ = false;
    return taken;
}

}  // namespace vantrel::ndi
