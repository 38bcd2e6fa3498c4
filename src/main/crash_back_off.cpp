#include "main/crash_back_off.h"

#include <algorithm>

namespace vantrel {

crashBackOff::decision crashBackOff::ended(clock::time_point now) {
    if (inARow_ > 0 && now - reloadAt_ >= recovered) inARow_ = 0;
    // Counted up to a bound that no run reaches at one end a minute.
    inARow_ = std::min(inARow_ + 1, 1 << 20);
    // 1 s, 2 s, 4 s … 60 s; the shift stops before it could overflow.
    auto delay = longestDelay;
    if (inARow_ <= 7) delay = std::min(longestDelay, firstDelay * (1 << (inARow_ - 1)));
    reloadAt_ = now + delay;
    return {inARow_, delay, inARow_ >= offlineFrom};
}

}  // namespace vantrel
