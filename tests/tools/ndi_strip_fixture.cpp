// Prints one frame's JPEG strips and the pixels they should decode to, as JSON,
// for the browser test in tests/js: {"width", "height", "strips": [base64 JPEG],
// "expected": base64 of the RGBA pixels}. The frame is scaled by the bilinear step
// and split into four strips.
#include <cstdio>
#include <random>

#include "ndi/base64.h"
#include "ndi/jpeg.h"
#include "ndi_frame_reference.h"

using namespace vantrel::ndi;

int main() {
    std::mt19937 rng(21);
    ndi_reference::picture p = ndi_reference::smoothPicture(rng, 300, 170, 1216);  // random alpha, padded rows
    NDIlib_video_frame_v2_t frame{};
    frame.xres = p.width;
    frame.yres = p.height;
    frame.FourCC = fourCCBGRA;
    frame.p_data = p.bytes.data();
    frame.line_stride_in_bytes = p.stride;
    frameEncoder encoder(4);
    const auto image = encoder.encode(frame, 200, 0);
    if (!image) return 1;
    const auto expected = ndi_reference::scaledRGBA(p, image->width, image->height);
    std::printf("{\"width\":%d,\"height\":%d,\"strips\":[", image->width, image->height);
    for (std::size_t i = 0; i < image->strips.size(); ++i) {
        std::printf("%s\"%s\"", i ? "," : "", image->strips[i].c_str());
    }
    std::printf("],\"expected\":\"%s\"}\n", base64(expected.data(), expected.size()).c_str());
    return 0;
}
