#pragma once
// The flags the worker shares with one finder or receiver task.
#include <cstdint>
#include <mutex>
#include <utility>

namespace vantrel::ndi {

struct ndiFlags {
    // The page document the task works for (ndiShared's generation when it was
    // asked for); its messages go only to that document.
    std::uint64_t generation = 0;

    bool running() const;
    void stop();
    void want(bool wanted);
    bool isWanted() const;  // wanted and still on
    void setZoom(float zoom);
    std::pair<bool, float> takeZoom();  // the request not yet carried out, if any

private:
    mutable std::mutex mu_;
    bool on_ = true;
    bool wanted_ = false;
    float zoom_ = 0;
    bool zoomSet_ = false;
};

}  // namespace vantrel::ndi
