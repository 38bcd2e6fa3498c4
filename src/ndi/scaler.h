#pragma once
// Scaling a frame down: exact 2 × 2 halving, then one bilinear step to the final
// size with 8-bit weights. Pixels are 4 bytes in the order blue, green, red and a
// fourth byte that is never read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ndi/task_pool.h"

namespace vantrel::ndi {

// The two source samples and the weight of the second (0 to 255, out of 256)
// for output index i when n source samples become m.
struct sample {
    int first = 0;
    int second = 0;
    int weight = 0;
};
sample bilinear(int i, int n, int m);

struct halvedImage {
    std::vector<std::uint8_t> pixels;  // rows 4 × width apart, fourth byte 0
    int width = 0;
    int height = 0;
    int stride = 0;
};

// Each output pixel's blue, green and red are the rounded average of a 2 × 2
// block; a last odd column or row is dropped. The rows are shared out over the
// pool's slots.
halvedImage halve(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride, taskPool& workers);
// The same into out, whose storage is kept from frame to frame.
void halveInto(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
               std::vector<std::uint8_t>& out, taskPool& workers);

// Reusable memory for scaler::bgrx, one per thread.
struct scalerRows {
    std::vector<std::int16_t> top;
    std::vector<std::int16_t> bottom;
};

// The bilinear step's column table, computed once per frame.
struct scaler {
    int sw = 0;
    int sh = 0;
    int w = 0;
    int h = 0;
    std::vector<int> xa;  // per output column: byte offset of the left sample; empty when no scaling
    std::vector<int> xb;  // byte offset of the right sample
    std::vector<int> xw;  // weight of the right sample, 0 to 255 out of 256
    std::vector<std::uint32_t> xpair;  // (256 − xw) | xw << 16 four times per column: the weights as
                                       // one multiply-add takes them
    int adjacent = 0;                  // leading columns whose right sample is the left one's neighbour

    // Output rows first to end − 1 as red, green, blue, alpha 255; rows 4 × w apart.
    std::vector<std::uint8_t> rgba(const std::uint8_t* pixels, std::ptrdiff_t stride, int first, int end) const;
    // The same pixels in the source's byte order (blue, green, red, then a byte
    // without meaning), written to out with rows 4 × w apart: what the encoder
    // takes as BGRX without reordering.
    void bgrx(const std::uint8_t* pixels, std::ptrdiff_t stride, int first, int end, std::uint8_t* out,
              scalerRows& rows) const;
};

scaler newScaler(int sw, int sh, int w, int h);

}  // namespace vantrel::ndi
