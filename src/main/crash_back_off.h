#pragma once
// How the application answers a web process that keeps ending: each end in a row
// waits twice as long as the one before before the page is loaded again (1 s
// doubling to a minute), and from the third in a row on, the window shows the
// offline page with the crash named while it waits. A page that stays up a
// minute after it was loaded again starts a new row.
#include <chrono>

namespace vantrel {

class crashBackOff {
public:
    using clock = std::chrono::steady_clock;

    static constexpr std::chrono::milliseconds firstDelay{1000};
    static constexpr std::chrono::milliseconds longestDelay{60000};
    // Ends in a row from which the offline page is shown.
    static constexpr int offlineFrom = 3;
    // Up this long after it was loaded again, the page has recovered.
    static constexpr std::chrono::milliseconds recovered{60000};

    struct decision {
        int inARow = 0;                      // this end included
        std::chrono::milliseconds delay{0};  // before the page is loaded again
        bool showOffline = false;            // show the offline page meanwhile
    };

    // The web process ended at `now`.
    decision ended(clock::time_point now);

private:
    int inARow_ = 0;
    clock::time_point reloadAt_{};  // when the page was loaded again after the last end
};

}  // namespace vantrel
