#pragma once
// One captured frame to what the page shows: fitted into the page's box, scaled
// down and encoded as JPEG in horizontal strips, each strip base64 text.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "ndi/ndi_types.h"
#include "ndi/task_pool.h"

namespace vantrel::ndi {

struct jpegImage {
    std::vector<std::string> strips;  // base64 JPEG bands, top down
    int width = 0;
    int height = 0;
};

// w and h are the page's box; 0 or less means no limit in that direction. Empty
// when the frame is refused (format, stride, no pixels, size) or a strip fails to
// encode. Reads the frame's pixels only until it returns.
std::optional<jpegImage> ndiJPEG(const NDIlib_video_frame_v2_t& frame, int w, int h);

// The largest side a JPEG can have; frames and images beyond it are refused.
inline constexpr int jpegSideLimit = 65535;

struct frameSize {
    int width = 0;
    int height = 0;
};
// The size the frame is shown at: its display aspect, fitted into the box and never
// enlarged. Nothing when the frame is refused: no pixels, a FourCC other than BGRA
// or BGRX, a stride below 4 × xres, a side over jpegSideLimit, or a display width
// over four times its own width (an aspect ratio that is not a picture's).
std::optional<frameSize> ndiSize(const NDIlib_video_frame_v2_t& frame, int w, int h);
// The same, or why the frame is refused (for the log).
result<frameSize> ndiFit(const NDIlib_video_frame_v2_t& frame, int w, int h);

// The logical processors this process may run on (its affinity mask, which
// taskset, cgroup CPU sets and containers narrow), at least 1.
int availableProcessors();

// Threads for one frame: the available processors less one, 1 to 4.
int ndiWorkers();

// Rows per strip of an image height rows high shared by workers tasks: a multiple
// of 16, or the whole height when it is under 16 × workers.
int stripHeight(int height, int workers);

// What ndiJPEG runs on: a pool of workers threads with one compressor and one set
// of buffers each, kept from frame to frame. One frame at a time.
class frameEncoder {
public:
    explicit frameEncoder(int workers);
    ~frameEncoder();
    frameEncoder(const frameEncoder&) = delete;
    frameEncoder& operator=(const frameEncoder&) = delete;

    std::optional<jpegImage> encode(const NDIlib_video_frame_v2_t& frame, int w, int h);

private:
    struct slot;
    std::mutex busy_;
    taskPool pool_;
    std::vector<std::unique_ptr<slot>> slots_;
    std::vector<std::uint8_t> halves_[2];
};

}  // namespace vantrel::ndi
