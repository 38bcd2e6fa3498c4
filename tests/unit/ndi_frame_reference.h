#pragma once
// Straightforward reference arithmetic for the frame scaling tests, written from
// the definition with no regard for speed, and random test frames.
#include <cstdint>
#include <random>
#include <vector>

namespace ndi_reference {

// A BGRA/BGRX image as a frame holds it: rows stride bytes apart; the buffer ends
// right after the last pixel so that reading past it is caught by ASan.
struct picture {
    std::vector<std::uint8_t> bytes;
    int width = 0;
    int height = 0;
    int stride = 0;
    std::uint8_t* at(int x, int y) { return bytes.data() + static_cast<std::size_t>(y) * stride + 4 * x; }
    const std::uint8_t* at(int x, int y) const {
        return bytes.data() + static_cast<std::size_t>(y) * stride + 4 * x;
    }
};

inline picture blank(int width, int height, int stride) {
    picture p{{}, width, height, stride};
    p.bytes.assign(static_cast<std::size_t>(stride) * (height - 1) + 4 * static_cast<std::size_t>(width), 0);
    return p;
}

inline picture randomPicture(std::mt19937& rng, int width, int height, int stride) {
    picture p = blank(width, height, stride);
    for (auto& b : p.bytes) b = static_cast<std::uint8_t>(rng());
    return p;
}

// Smooth colours (so JPEG keeps them close) with a random fourth byte.
inline picture smoothPicture(std::mt19937& rng, int width, int height, int stride) {
    picture p = blank(width, height, stride);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* px = p.at(x, y);
            px[0] = static_cast<std::uint8_t>(40 + 160 * x / width);
            px[1] = static_cast<std::uint8_t>(30 + 180 * y / height);
            px[2] = static_cast<std::uint8_t>(200 - 120 * (x + y) / (width + height));
            px[3] = static_cast<std::uint8_t>(rng());
        }
    }
    return p;
}

inline picture halved(const picture& in) {
    picture out = blank(in.width / 2, in.height / 2, 4 * (in.width / 2));
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            for (int j = 0; j < 3; ++j) {
                const int sum = in.at(2 * x, 2 * y)[j] + in.at(2 * x + 1, 2 * y)[j] + in.at(2 * x, 2 * y + 1)[j] +
                                in.at(2 * x + 1, 2 * y + 1)[j];
                out.at(x, y)[j] = static_cast<std::uint8_t>((sum + 2) / 4);
            }
        }
    }
    return out;
}

struct taps {
    int p0, p1, weight;
};
inline taps along(int i, int n, int m) {
    double f = (i + 0.5) * n / m - 0.5;
    if (f < 0) f = 0;
    const int p = static_cast<int>(f);
    if (p < n - 1) return {p, p + 1, static_cast<int>((f - p) * 256)};
    return {n - 1, n - 1, 0};
}

// The picture at w × h as RGBA with alpha 255: channels reordered when the size
// is the same, otherwise blended across then down with 8-bit weights.
inline std::vector<std::uint8_t> scaledRGBA(const picture& in, int w, int h) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t* o = &out[(static_cast<std::size_t>(y) * w + x) * 4];
            for (int j = 0; j < 3; ++j) {
                int value;
                if (in.width == w && in.height == h) {
                    value = in.at(x, y)[j];
                } else {
                    const taps c = along(x, in.width, w), r = along(y, in.height, h);
                    const int top = in.at(c.p0, r.p0)[j] * (256 - c.weight) + in.at(c.p1, r.p0)[j] * c.weight;
                    const int bottom = in.at(c.p0, r.p1)[j] * (256 - c.weight) + in.at(c.p1, r.p1)[j] * c.weight;
                    value = static_cast<int>(
                        (static_cast<std::int64_t>(top) * (256 - r.weight) + static_cast<std::int64_t>(bottom) * r.weight +
                         32768) >>
                        16);
                }
                o[2 - j] = static_cast<std::uint8_t>(value);
            }
            o[3] = 255;
        }
    }
    return out;
}

}  // namespace ndi_reference
