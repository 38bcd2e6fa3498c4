#pragma once
// A token bucket: lets through `perSecond` events a second on average and bursts
// of up to `burst` after a quiet time. The caller gives the time, so a test can
// move it by hand.
#include <chrono>

namespace vantrel {

class rateLimit {
public:
    using timePoint = std::chrono::steady_clock::time_point;

    rateLimit(double perSecond, double burst) : perSecond_(perSecond), burst_(burst), tokens_(burst) {}

    // True when an event at `now` may pass (and takes its share).
    bool allow(timePoint now);

private:
    double perSecond_;
    double burst_;
    double tokens_;
    timePoint last_{};
    bool started_ = false;
};

}  // namespace vantrel
