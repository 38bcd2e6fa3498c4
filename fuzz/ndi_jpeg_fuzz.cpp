// ndiJPEG with frame fields as a sender could set them (size, stride, FourCC,
// display aspect) and any box from the page, over small pixel buffers of exactly
// the size the frame claims: the frame is refused or encoded, never read beyond.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ndi/jpeg.h"

using namespace vantrel::ndi;

namespace {

// Input: a 20-byte header, little endian, then the pixel bytes (repeated to fill).
//   u16 xres, u16 yres (each taken modulo 322, less 1: -1 to 320)
//   i16 stride beyond 4 × xres, u8 FourCC choice (0 BGRA, 1 BGRX, 2 UYVY, else
//   the next four bytes), f32 display aspect, i32 box width, i32 box height
struct reader {
    const std::uint8_t* p;
    std::size_t left;
    template <class T>
    T take() {
        T v{};
        const std::size_t n = std::min(sizeof v, left);
        std::memcpy(&v, p, n);
        p += n;
        left -= n;
        return v;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    reader in{data, size};
    NDIlib_video_frame_v2_t frame{};
    frame.xres = in.take<std::uint16_t>() % 322 - 1;
    frame.yres = in.take<std::uint16_t>() % 322 - 1;
    frame.line_stride_in_bytes = 4 * frame.xres + in.take<std::int16_t>() % 64;
    switch (const auto choice = in.take<std::uint8_t>()) {
        case 0: frame.FourCC = fourCCBGRA; break;
        case 1: frame.FourCC = fourCCBGRX; break;
        case 2: frame.FourCC = 0x59565955; break;  // UYVY
        default: frame.FourCC = in.take<std::uint32_t>() ^ choice;
    }
    frame.picture_aspect_ratio = in.take<float>();
    const int w = in.take<std::int32_t>();
    const int h = in.take<std::int32_t>();

    // Exactly the bytes the frame claims, so a read past them is caught.
    std::vector<std::uint8_t> pixels;
    if (frame.xres > 0 && frame.yres > 0 && frame.line_stride_in_bytes > 0)
        pixels.resize(static_cast<std::size_t>(frame.line_stride_in_bytes) * static_cast<std::size_t>(frame.yres));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = in.left ? in.p[i % in.left] : std::uint8_t(i);
    frame.p_data = pixels.empty() ? nullptr : pixels.data();

    const auto fitted = ndiSize(frame, w, h);
    const auto image = ndiJPEG(frame, w, h);
    if (image.has_value() != fitted.has_value()) std::abort();
    if (image) {
        if (image->width != fitted->width || image->height != fitted->height) std::abort();
        if (image->width < 1 || image->height < 1 || image->strips.empty()) std::abort();
        for (const auto& strip : image->strips)
            if (strip.empty()) std::abort();
    }
    return 0;
}
