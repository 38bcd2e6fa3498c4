#include "base/rate_limit.h"

#include <algorithm>

namespace vantrel {

bool rateLimit::allow(timePoint now) {
    if (started_ && now > last_) {
        const std::chrono::duration<double> passed = now - last_;
        tokens_ = std::min(burst_, tokens_ + passed.count() * perSecond_);
    }
    // A clock that went back adds nothing, and the bucket keeps counting from there.
    if (!started_ || now > last_) last_ = now;
    started_ = true;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
}

}  // namespace vantrel
