/*
 * Turns one BGRA or BGRX frame into base64 JPEG strips, scaled down to fit the page's box. ndiFit
 * checks the frame and picks the output size; encode then halves the pixels while it can and cuts
 * the output into strips, which pool tasks scale and compress in parallel. The halving buffers and
 * slots are reused by later frames, so a mutex admits one frame at a time. A refused frame or a
 * single failed strip yields no image at all.
 */
#include "ndi/jpeg.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <cmath>
#include <thread>

#include "ndi/scaler.h"
#include "ndi/strip_encoder.h"

namespace vantrel::ndi {

// What one strip task works with, picked by the pool's slot index and reused so that its buffers
// keep their capacity.
struct frameEncoder::slot {
    stripEncoder jpeg;
    std::vector<std::uint8_t> pixels;  // one strip, scaled
    scalerRows rows;
};

result<frameSize> ndiFit(const NDIlib_video_frame_v2_t& frame, int w, int h) {
    if (!frame.p_data) return err("it has no pixels");
    if (frame.xres <= 0 || frame.yres <= 0) {
        return err("its size " + std::to_string(frame.xres) + "x" + std::to_string(frame.yres) +
                   " is empty");
    }
    if (frame.FourCC != fourCCBGRA && frame.FourCC != fourCCBGRX) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(frame.FourCC));
        return err(std::string("its pixel format ") + code + " is neither BGRA nor BGRX");
    }
    // Computed in 64 bits because xres has not been held to jpegSideLimit yet, and 4 times it
    // could overflow an int. Negative strides fail here too.
    if (static_cast<std::int64_t>(frame.line_stride_in_bytes) < 4 * static_cast<std::int64_t>(frame.xres)) {
        return err("its row stride " + std::to_string(frame.line_stride_in_bytes) + " is below 4 times its width " +
                   std::to_string(frame.xres));
    }
    if (frame.xres > jpegSideLimit || frame.yres > jpegSideLimit) {
        return err("its size " + std::to_string(frame.xres) + "x" + std::to_string(frame.yres) +
                   " has a side over " + std::to_string(jpegSideLimit));
    }

    const double xres = frame.xres, yres = frame.yres;
    // Without a positive ratio the pixels count as square. For example, 1440x1080 at 16:9 is 1920
    // wide on display; a box 960 wide with no height limit gives s = 0.5 and 960x540.
    const double aspect = frame.picture_aspect_ratio > 0 ? static_cast<double>(frame.picture_aspect_ratio) : xres / yres;
    const double d = aspect * yres;
    double s = 1;
    if (w > 0) s = std::min(s, w / d);
    if (h > 0) s = std::min(s, h / yres);
    const double width = std::round(d * s), height = std::round(yres * s);
    // Written so that NaN fails too.
    if (!(width <= jpegSideLimit && width <= 4 * xres && height <= jpegSideLimit)) {
        char text[160];
        std::snprintf(text, sizeof text, "its aspect ratio %g would show it %.0f wide: over 4 times its width %d or over %d",
                      static_cast<double>(frame.picture_aspect_ratio), width, frame.xres, jpegSideLimit);
        return err(text);
    }
    // A very flat frame can round to nothing: 4000x10 in a box 100 wide gives a height of 0.25,
    // raised here to 1.
    frameSize size{std::max(1, static_cast<int>(width)), std::max(1, static_cast<int>(height))};
    // Rounding the ratio can miss the frame's own width by a pixel: 1366x768 at 16:9 gives 1365.
    // Taking xres instead lets encode skip the scaler.
    if (std::abs(size.width - frame.xres) <= 1 && size.height == frame.yres) size.width = frame.xres;
    return size;
}

std::optional<frameSize> ndiSize(const NDIlib_video_frame_v2_t& frame, int w, int h) {
    auto fit = ndiFit(frame, w, h);
    if (!fit) return std::nullopt;
    return *fit;
}

int availableProcessors() {
    // The mask may need more than a cpu_set_t on a machine with many processors.
    for (std::size_t count = CPU_SETSIZE; count <= 1u << 16; count *= 2) {
        cpu_set_t* set = CPU_ALLOC(count);
        if (!set) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(count);
        CPU_ZERO_S(bytes, set);
        const int got = ::sched_getaffinity(0, bytes, set);
        const int processors = got == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (got == 0) return std::max(1, processors);
        // EINVAL means the mask was too small for the kernel's, so the loop retries with twice the
        // size.
        if (errno != EINVAL) break;
    }
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int ndiWorkers() { return std::clamp(availableProcessors() - 1, 1, 4); }

int stripHeight(int height, int workers) {
    const int q = height / std::max(1, workers);
    // Rounds up to a multiple of 16: 1080 rows for 4 workers give 270, then 272, so the strips
    // have 272, 272, 272 and 264 rows.
    const int s = (q + 15) / 16 * 16;
    return s < 16 ? height : s;
}

frameEncoder::frameEncoder(int workers) : pool_(std::max(1, workers)) {
    for (int i = 0; i < pool_.size(); ++i) slots_.push_back(std::make_unique<slot>());
}

// Defined here because destroying slots_ needs the complete slot type, which the header only
// declares.
frameEncoder::~frameEncoder() = default;

std::optional<jpegImage> frameEncoder::encode(const NDIlib_video_frame_v2_t& frame, int w, int h) {
    const auto size = ndiSize(frame, w, h);
    if (!size) return std::nullopt;
    const int W = size->width, H = size->height;
    std::lock_guard lock(busy_);

    // Halve while both sides stay at least twice the output, alternating between
    // two kept buffers.
    const std::uint8_t* pixels = frame.p_data;
    int cw = frame.xres, ch = frame.yres;
    std::ptrdiff_t stride = frame.line_stride_in_bytes;
    int target = 0;
    // For 3840x2160 shown at 900x506 this runs twice, to 960x540, and leaves the scaler the last
    // small step.
    while (cw >= 2 * W && ch >= 2 * H) {
        halveInto(pixels, cw, ch, stride, halves_[target], pool_);
        pixels = halves_[target].data();
        cw /= 2;
        ch /= 2;
        stride = 4 * static_cast<std::ptrdiff_t>(cw);
        // The next round reads the buffer just filled, so it must write the other one.
        target ^= 1;
    }

    const int rowsPerStrip = stripHeight(H, pool_.size());
    const int count = (H + rowsPerStrip - 1) / rowsPerStrip;
    const scaler scale = newScaler(cw, ch, W, H);
    // Each task writes only its own element, so no lock is needed and the strips stay in top-down
    // order whichever finishes first.
    std::vector<std::optional<std::string>> strips(static_cast<std::size_t>(count));
    pool_.run(count, [&](int task, int slotIndex) {
        slot& s = *slots_[static_cast<std::size_t>(slotIndex)];
        const int first = task * rowsPerStrip, end = std::min(H, first + rowsPerStrip);
        if (scale.xa.empty()) {
            // Same size: the encoder reads the pixels where they are, as BGRX, which
            // leaves the fourth byte out just as RGBA with alpha 255 would.
            strips[task] = s.jpeg.encode(pixels + first * stride, W, static_cast<int>(stride), end - first,
                                         pixelOrder::bgrx);
        } else {
            s.pixels.resize(static_cast<std::size_t>(W) * 4 * static_cast<std::size_t>(end - first));
            scale.bgrx(pixels, stride, first, end, s.pixels.data(), s.rows);
            strips[task] = s.jpeg.encode(s.pixels.data(), W, 4 * W, end - first, pixelOrder::bgrx);
        }
    });

    jpegImage image;
    image.width = W;
    image.height = H;
    for (auto& strip : strips) {
        if (!strip) return std::nullopt;
        image.strips.push_back(std::move(*strip));
    }
    return image;
}

std::optional<jpegImage> ndiJPEG(const NDIlib_video_frame_v2_t& frame, int w, int h) {
    // Made once and kept for the life of the process: its threads wait between frames.
    static frameEncoder& shared = *new frameEncoder(ndiWorkers());
    return shared.encode(frame, w, h);
}

}  // namespace vantrel::ndi
