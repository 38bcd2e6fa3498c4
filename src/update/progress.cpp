/*
 * Thins a download's byte counts into fractions, measuring each step from the last fraction
 * returned.
 */
#include "update/progress.h"

#include <algorithm>

namespace vantrel::update {

std::optional<double> progressSteps::after(std::int64_t received) {
    if (expected_ <= 0) return std::nullopt;
    const double fraction = std::min(1.0, static_cast<double>(received) / static_cast<double>(expected_));
    // With 1000 expected, 60 bytes return 0.06, 100 return nothing and 120 return 0.12.
    if (fraction - last_ >= 0.05 || fraction == 1.0) {
        last_ = fraction;
        return fraction;
    }
    return std::nullopt;
}

}  // namespace vantrel::update
