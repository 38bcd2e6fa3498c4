#include "ndi/scaler.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vantrel::ndi {

namespace {

std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// One output row of the halving: nw pixels from two source rows.
void halveRow(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* out, int nw) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i two = _mm_set1_epi16(2);
    const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
    // Four output pixels from eight source pixels of each row.
    for (; x + 4 <= nw; x += 4) {
        const auto* a = reinterpret_cast<const __m128i*>(r0 + 8 * x);
        const auto* b = reinterpret_cast<const __m128i*>(r1 + 8 * x);
        const __m128i a0 = _mm_loadu_si128(a), a1 = _mm_loadu_si128(a + 1);
        const __m128i b0 = _mm_loadu_si128(b), b1 = _mm_loadu_si128(b + 1);
        // Column sums of the two rows, as 16-bit lanes: two pixels per register.
        const __m128i s0 = _mm_add_epi16(_mm_unpacklo_epi8(a0, zero), _mm_unpacklo_epi8(b0, zero));
        const __m128i s1 = _mm_add_epi16(_mm_unpackhi_epi8(a0, zero), _mm_unpackhi_epi8(b0, zero));
        const __m128i s2 = _mm_add_epi16(_mm_unpacklo_epi8(a1, zero), _mm_unpacklo_epi8(b1, zero));
        const __m128i s3 = _mm_add_epi16(_mm_unpackhi_epi8(a1, zero), _mm_unpackhi_epi8(b1, zero));
        // Neighbouring pixels added: output pixels 0 and 1, then 2 and 3.
        __m128i p01 = _mm_add_epi16(_mm_unpacklo_epi64(s0, s1), _mm_unpackhi_epi64(s0, s1));
        __m128i p23 = _mm_add_epi16(_mm_unpacklo_epi64(s2, s3), _mm_unpackhi_epi64(s2, s3));
        p01 = _mm_srli_epi16(_mm_add_epi16(p01, two), 2);
        p23 = _mm_srli_epi16(_mm_add_epi16(p23, two), 2);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * x),
                         _mm_and_si128(_mm_packus_epi16(p01, p23), colour));
    }
#endif
    for (; x < nw; ++x) {
        const std::uint8_t* a = r0 + 8 * x;
        const std::uint8_t* b = r1 + 8 * x;
        std::uint8_t* o = out + 4 * x;
        for (int j = 0; j < 3; ++j) o[j] = static_cast<std::uint8_t>((a[j] + a[j + 4] + b[j] + b[j + 4] + 2) >> 2);
        o[3] = 0;
    }
}

// One source row blended across: per output column and byte j, left × (256 − xw)
// + right × xw, at most 255 × 256. The fourth lane is set to 255 × 256 so the row
// blend makes it 255.
void blendColumns(const scaler& s, const std::uint8_t* row, std::uint16_t* t) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias32 = _mm_set1_epi32(32768);
    const __m128i bias16 = _mm_set1_epi16(static_cast<short>(0x8000));
    const __m128i colour = _mm_set_epi16(0, -1, -1, -1, 0, -1, -1, -1);
    const __m128i alpha = _mm_set_epi16(static_cast<short>(65280), 0, 0, 0, static_cast<short>(65280), 0, 0, 0);
    for (; x + 2 <= s.w; x += 2) {
        const __m128i pa = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(load32(row + s.xa[x]))),
                                              _mm_cvtsi32_si128(static_cast<int>(load32(row + s.xa[x + 1]))));
        const __m128i pb = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(load32(row + s.xb[x]))),
                                              _mm_cvtsi32_si128(static_cast<int>(load32(row + s.xb[x + 1]))));
        // Left and right bytes interleaved, so one multiply-add gives left × wa + right × wb.
        const __m128i ab = _mm_unpacklo_epi8(pa, pb);
        const __m128i m0 = _mm_madd_epi16(_mm_unpacklo_epi8(ab, zero), _mm_set1_epi32(static_cast<int>(s.xpair[x])));
        const __m128i m1 =
            _mm_madd_epi16(_mm_unpackhi_epi8(ab, zero), _mm_set1_epi32(static_cast<int>(s.xpair[x + 1])));
        // 32-bit values up to 65280 to unsigned 16 bits, through the signed pack.
        __m128i v = _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(m0, bias32), _mm_sub_epi32(m1, bias32)), bias16);
        v = _mm_or_si128(_mm_and_si128(v, colour), alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 4 * x), v);
    }
#endif
    for (; x < s.w; ++x) {
        const std::uint8_t* a = row + s.xa[x];
        const std::uint8_t* b = row + s.xb[x];
        const int wb = s.xw[x], wa = 256 - wb;
        for (int j = 0; j < 3; ++j) t[4 * x + j] = static_cast<std::uint16_t>(a[j] * wa + b[j] * wb);
        t[4 * x + 3] = 65280;
    }
}

// Two blended rows to one output row: (top × (256 − v) + bottom × v + 32768) >> 16.
void blendRows(const std::uint16_t* top, const std::uint16_t* bottom, int v, std::uint8_t* out, int count) {
    int k = 0;
#if defined(__SSE2__)
    const __m128i wt = _mm_set1_epi16(static_cast<short>(256 - v));
    const __m128i wb = _mm_set1_epi16(static_cast<short>(v));
    const __m128i half = _mm_set1_epi32(32768);
    auto eight = [&](int at) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + at));
        // Full 32-bit products from their low and high halves.
        const __m128i tl = _mm_mullo_epi16(t, wt), th = _mm_mulhi_epu16(t, wt);
        const __m128i bl = _mm_mullo_epi16(b, wb), bh = _mm_mulhi_epu16(b, wb);
        __m128i lo = _mm_add_epi32(_mm_unpacklo_epi16(tl, th), _mm_unpacklo_epi16(bl, bh));
        __m128i hi = _mm_add_epi32(_mm_unpackhi_epi16(tl, th), _mm_unpackhi_epi16(bl, bh));
        lo = _mm_srli_epi32(_mm_add_epi32(lo, half), 16);
        hi = _mm_srli_epi32(_mm_add_epi32(hi, half), 16);
        return _mm_packs_epi32(lo, hi);
    };
    for (; k + 16 <= count; k += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(eight(k), eight(k + 8)));
    }
#endif
    const std::uint32_t wt32 = static_cast<std::uint32_t>(256 - v), wb32 = static_cast<std::uint32_t>(v);
    for (; k < count; ++k) out[k] = static_cast<std::uint8_t>((top[k] * wt32 + bottom[k] * wb32 + 32768) >> 16);
}

}  // namespace

sample bilinear(int i, int n, int m) {
    double f = (i + 0.5) * n / m - 0.5;
    if (f < 0) f = 0;
    const int p = static_cast<int>(f);
    if (p < n - 1) return {p, p + 1, static_cast<int>((f - p) * 256)};
    return {n - 1, n - 1, 0};
}

void halveInto(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
               std::vector<std::uint8_t>& out, taskPool& workers) {
    const int nw = width / 2, nh = height / 2;
    out.resize(static_cast<std::size_t>(nw) * static_cast<std::size_t>(nh) * 4);
    if (nw == 0 || nh == 0) return;
    const int n = workers.size();
    const int r = (nh + n - 1) / n;
    const int tasks = (nh + r - 1) / r;
    std::uint8_t* dst = out.data();
    workers.run(tasks, [&](int task, int) {
        const int end = std::min(nh, (task + 1) * r);
        for (int y = task * r; y < end; ++y) {
            const std::uint8_t* r0 = pixels + 2 * y * stride;
            halveRow(r0, r0 + stride, dst + static_cast<std::ptrdiff_t>(y) * nw * 4, nw);
        }
    });
}

halvedImage halve(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride, taskPool& workers) {
    halvedImage image;
    halveInto(pixels, width, height, stride, image.pixels, workers);
    image.width = width / 2;
    image.height = height / 2;
    image.stride = 4 * image.width;
    return image;
}

scaler newScaler(int sw, int sh, int w, int h) {
    scaler s;
    s.sw = sw;
    s.sh = sh;
    s.w = w;
    s.h = h;
    if (sw == w && sh == h) return s;
    const auto count = static_cast<std::size_t>(w);
    s.xa.resize(count);
    s.xb.resize(count);
    s.xw.resize(count);
    s.xpair.resize(count);
    for (int i = 0; i < w; ++i) {
        const sample c = bilinear(i, sw, w);
        s.xa[i] = 4 * c.first;
        s.xb[i] = 4 * c.second;
        s.xw[i] = c.weight;
        s.xpair[i] = static_cast<std::uint32_t>(256 - c.weight) | static_cast<std::uint32_t>(c.weight) << 16;
    }
    return s;
}

void scaler::bgrx(const std::uint8_t* pixels, std::ptrdiff_t stride, int first, int end, std::uint8_t* out,
                  scalerRows& rows) const {
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
    if (xa.empty()) {
        for (int i = first; i < end; ++i, out += rowBytes) {
            const std::uint8_t* src = pixels + i * stride;
            for (int x = 0; x < w; ++x) {
                const std::uint32_t p = load32(src + 4 * x) | 0xFF000000u;
                std::memcpy(out + 4 * x, &p, 4);
            }
        }
        return;
    }
    rows.top.resize(rowBytes);
    rows.bottom.resize(rowBytes);
    // Blended source rows are kept while the next output rows still use them.
    int topRow = -1, bottomRow = -1;
    for (int i = first; i < end; ++i, out += rowBytes) {
        const sample r = bilinear(i, sh, h);
        if (topRow != r.first) {
            if (bottomRow == r.first) {
                std::swap(rows.top, rows.bottom);
                std::swap(topRow, bottomRow);
            } else {
                blendColumns(*this, pixels + r.first * stride, rows.top.data());
                topRow = r.first;
            }
        }
        const std::uint16_t* bottom = rows.top.data();
        if (r.second != r.first) {
            if (bottomRow != r.second) {
                blendColumns(*this, pixels + r.second * stride, rows.bottom.data());
                bottomRow = r.second;
            }
            bottom = rows.bottom.data();
        }
        blendRows(rows.top.data(), bottom, r.weight, out, static_cast<int>(rowBytes));
    }
}

std::vector<std::uint8_t> scaler::rgba(const std::uint8_t* pixels, std::ptrdiff_t stride, int first, int end) const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * 4 * static_cast<std::size_t>(end - first));
    scalerRows rows;
    bgrx(pixels, stride, first, end, out.data(), rows);
    for (std::size_t k = 0; k < out.size(); k += 4) std::swap(out[k], out[k + 2]);
    return out;
}

}  // namespace vantrel::ndi
