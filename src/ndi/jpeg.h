#pragma once
// One captured frame to what the page shows: fitted into the page's box, scaled
// down and encoded as JPEG in horizontal strips, each strip base64 text.
#include <optional>
#include <string>
#include <vector>

#include "ndi/ndi_types.h"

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

}  // namespace vantrel::ndi
