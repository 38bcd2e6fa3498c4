#include "ndi/jpeg.h"

namespace vantrel::ndi {

// Placeholder until the scaler and encoder land.
std::optional<jpegImage> ndiJPEG(const NDIlib_video_frame_v2_t&, int, int) { return std::nullopt; }

}  // namespace vantrel::ndi
