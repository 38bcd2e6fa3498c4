#include "ndi/scaler.h"

#include <algorithm>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
#include <tmmintrin.h>
#endif

namespace vantrel::ndi {

namespace {

#if defined(__SSE2__)
// Eight output pixels at a time: a byte shuffle puts each channel of two
// neighbouring pixels side by side (the fourth byte to zero), one multiply-add
// by ones sums them, then the two rows are added.
__attribute__((target("avx2"))) int halveRowAVX2(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* out,
                                                 int nw, std::ptrdiff_t ahead) {
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, -1, -1, 8, 12, 9, 13, 10, 14, -1, -1,  //
                                           0, 4, 1, 5, 2, 6, -1, -1, 8, 12, 9, 13, 10, 14, -1, -1);
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i two = _mm256_set1_epi16(2);
    int x = 0;
    for (; x + 8 <= nw; x += 8) {
        const auto* a = reinterpret_cast<const __m256i*>(r0 + 8 * x);
        const auto* b = reinterpret_cast<const __m256i*>(r1 + 8 * x);
        // One cache line of each row here, and the same lines of the two rows done next.
        _mm_prefetch(reinterpret_cast<const char*>(r0 + 8 * x + ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(r1 + 8 * x + ahead), _MM_HINT_T0);
        // Output pixels 0, 1 | 2, 3 and 4, 5 | 6, 7 (the two 128-bit halves).
        __m256i lo = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(_mm256_loadu_si256(a), pairs), ones),
                                      _mm256_maddubs_epi16(_mm256_shuffle_epi8(_mm256_loadu_si256(b), pairs), ones));
        __m256i hi =
            _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(_mm256_loadu_si256(a + 1), pairs), ones),
                             _mm256_maddubs_epi16(_mm256_shuffle_epi8(_mm256_loadu_si256(b + 1), pairs), ones));
        lo = _mm256_srli_epi16(_mm256_add_epi16(lo, two), 2);
        hi = _mm256_srli_epi16(_mm256_add_epi16(hi, two), 2);
        // The pack interleaves the halves: 0, 1, 4, 5 | 2, 3, 6, 7, put back in order.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x), packed);
    }
    return x;
}
#endif

// One output row of the halving: nw pixels from two source rows. ahead is where
// the two rows done next start, relative to these (0 when there are none): they are
// fetched into the cache while these are worked on, as reading the frame from
// memory is most of the halving's time.
void halveRow(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* out, int nw, std::ptrdiff_t ahead) {
    int x = 0;
#if defined(__SSE2__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) x = halveRowAVX2(r0, r1, out, nw, ahead);
    const __m128i zero = _mm_setzero_si128();
    const __m128i two = _mm_set1_epi16(2);
    const __m128i colour = _mm_set1_epi32(0x00FFFFFF);
    // Four output pixels from eight source pixels of each row.
    for (; x + 4 <= nw; x += 4) {
        const auto* a = reinterpret_cast<const __m128i*>(r0 + 8 * x);
        const auto* b = reinterpret_cast<const __m128i*>(r1 + 8 * x);
        _mm_prefetch(reinterpret_cast<const char*>(r0 + 8 * x + ahead), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(r1 + 8 * x + ahead), _MM_HINT_T0);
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
// + right × xw, at most 255 × 256, stored less 32768 so that it fits a signed
// 16-bit lane (the row blend adds it back).
#if defined(__SSE2__)
// The column's two weights as one multiply-add takes them, for all four bytes.
const __m128i* weightsOf(const scaler& s, int column) {
    return reinterpret_cast<const __m128i*>(s.xpair.data() + 4 * static_cast<std::size_t>(column));
}

// Where the right sample is the left one's neighbour, one 8-byte load holds both:
// the bytes are interleaved left, right, widened to 16 bits and multiply-added.
int blendAdjacentSSE2(const scaler& s, const std::uint8_t* row, const std::uint8_t* next, std::int16_t* t) {
    const int* xa = s.xa.data();
    const __m128i* weights = weightsOf(s, 0);
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi32(32768);
    auto pairOf = [&](int column) {
        const __m128i both = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + xa[column]));
        const __m128i interleaved = _mm_unpacklo_epi8(both, _mm_srli_si128(both, 4));
        return _mm_madd_epi16(_mm_unpacklo_epi8(interleaved, zero), _mm_loadu_si128(weights + column));
    };
    int x = 0;
    for (; x + 4 <= s.adjacent; x += 4) {
        _mm_prefetch(reinterpret_cast<const char*>(next + xa[x]), _MM_HINT_T0);
        const __m128i m0 = pairOf(x), m1 = pairOf(x + 1), m2 = pairOf(x + 2), m3 = pairOf(x + 3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 4 * x),
                         _mm_packs_epi32(_mm_sub_epi32(m0, bias), _mm_sub_epi32(m1, bias)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 4 * x + 8),
                         _mm_packs_epi32(_mm_sub_epi32(m2, bias), _mm_sub_epi32(m3, bias)));
    }
    return x;
}

// The same with one byte shuffle for the interleaving and widening.
__attribute__((target("ssse3"))) inline __m128i pairSSSE3(const std::uint8_t* at, const __m128i* weights) {
    const __m128i spread = _mm_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    const __m128i both = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
    return _mm_madd_epi16(_mm_shuffle_epi8(both, spread), _mm_loadu_si128(weights));
}

__attribute__((target("ssse3"))) int blendAdjacentSSSE3(const scaler& s, const std::uint8_t* row,
                                                        const std::uint8_t* next, std::int16_t* t) {
    const int* xa = s.xa.data();
    const __m128i* weights = weightsOf(s, 0);
    const __m128i bias = _mm_set1_epi32(32768);
    int x = 0;
    for (; x + 4 <= s.adjacent; x += 4) {
        _mm_prefetch(reinterpret_cast<const char*>(next + xa[x]), _MM_HINT_T0);
        const __m128i m0 = pairSSSE3(row + xa[x], weights + x), m1 = pairSSSE3(row + xa[x + 1], weights + x + 1);
        const __m128i m2 = pairSSSE3(row + xa[x + 2], weights + x + 2), m3 = pairSSSE3(row + xa[x + 3], weights + x + 3);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 4 * x),
                         _mm_packs_epi32(_mm_sub_epi32(m0, bias), _mm_sub_epi32(m1, bias)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(t + 4 * x + 8),
                         _mm_packs_epi32(_mm_sub_epi32(m2, bias), _mm_sub_epi32(m3, bias)));
    }
    return x;
}

// Two columns per 256-bit register, one in each half.
__attribute__((target("avx2"))) inline __m256i twoAVX2(const std::uint8_t* a, const std::uint8_t* b,
                                                       const __m128i* weights) {
    const __m256i spread = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,  //
                                            0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
    const __m256i both = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)), 1);
    return _mm256_madd_epi16(_mm256_shuffle_epi8(both, spread),
                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights)));
}

__attribute__((target("avx2"))) int blendAdjacentAVX2(const scaler& s, const std::uint8_t* row,
                                                      const std::uint8_t* next, std::int16_t* t) {
    const int* xa = s.xa.data();
    const __m128i* weights = weightsOf(s, 0);
    const __m256i bias = _mm256_set1_epi32(32768);
    int x = 0;
    for (; x + 4 <= s.adjacent; x += 4) {
        _mm_prefetch(reinterpret_cast<const char*>(next + xa[x]), _MM_HINT_T0);
        const __m256i m01 = _mm256_sub_epi32(twoAVX2(row + xa[x], row + xa[x + 1], weights + x), bias);
        const __m256i m23 = _mm256_sub_epi32(twoAVX2(row + xa[x + 2], row + xa[x + 3], weights + x + 2), bias);
        // The pack gives columns 0, 2 | 1, 3; put back in order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + 4 * x),
                            _mm256_permute4x64_epi64(_mm256_packs_epi32(m01, m23), 0xD8));
    }
    return x;
}
#endif

// next is the source row likely blended after this one (null when there is
// none): its lines are fetched into the cache while this row is worked on.
void blendColumns(const scaler& s, const std::uint8_t* row, const std::uint8_t* next, std::int16_t* t) {
    int x = 0;
#if defined(__SSE2__)
    static const int level = __builtin_cpu_supports("avx2") ? 2 : __builtin_cpu_supports("ssse3") ? 1 : 0;
    if (!next) next = row;
    x = level == 2   ? blendAdjacentAVX2(s, row, next, t)
        : level == 1 ? blendAdjacentSSSE3(s, row, next, t)
                     : blendAdjacentSSE2(s, row, next, t);
#else
    (void)next;
#endif
    // Local copies: the vector stores above may alias anything, the scaler's fields included.
    const int* xa = s.xa.data();
    const int* xb = s.xb.data();
    const int* xw = s.xw.data();
    for (const int w = s.w; x < w; ++x) {
        const std::uint8_t* a = row + xa[x];
        const std::uint8_t* b = row + xb[x];
        const int wb = xw[x], wa = 256 - wb;
        for (int j = 0; j < 4; ++j) t[4 * x + j] = static_cast<std::int16_t>(a[j] * wa + b[j] * wb - 32768);
    }
}

#if defined(__SSE2__)
__attribute__((target("avx2"))) int blendRowsAVX2(const std::int16_t* top, const std::int16_t* bottom, int v,
                                                  std::uint8_t* out, int count, int offset) {
    const __m256i weights = _mm256_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(256 - v) |
                                                               static_cast<std::uint32_t>(v) << 16));
    const __m256i add = _mm256_set1_epi32(offset);
    int k = 0;
    for (; k + 32 <= count; k += 32) {
        __m256i sixteen[2];
        for (int half = 0; half < 2; ++half) {
            const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + k + 16 * half));
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + k + 16 * half));
            const __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(t, b), weights);
            const __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(t, b), weights);
            sixteen[half] = _mm256_packs_epi32(_mm256_srli_epi32(_mm256_add_epi32(lo, add), 16),
                                               _mm256_srli_epi32(_mm256_add_epi32(hi, add), 16));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                            _mm256_permute4x64_epi64(_mm256_packus_epi16(sixteen[0], sixteen[1]), 0xD8));
    }
    return k;
}
#endif

// Two blended rows to one output row: (top × (256 − v) + bottom × v + 32768) >> 16,
// with top and bottom stored less 32768.
void blendRows(const std::int16_t* top, const std::int16_t* bottom, int v, std::uint8_t* out, int count) {
    constexpr int offset = 32768 * 256 + 32768;  // the rows' 32768 times the weights' 256, and the rounding
    int k = 0;
#if defined(__SSE2__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) k = blendRowsAVX2(top, bottom, v, out, count, offset);
    const __m128i weights = _mm_set1_epi32(static_cast<int>(static_cast<std::uint32_t>(256 - v) |
                                                            static_cast<std::uint32_t>(v) << 16));
    const __m128i add = _mm_set1_epi32(offset);
    auto eight = [&](int at) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + at));
        const __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(t, b), weights);
        const __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(t, b), weights);
        return _mm_packs_epi32(_mm_srli_epi32(_mm_add_epi32(lo, add), 16), _mm_srli_epi32(_mm_add_epi32(hi, add), 16));
    };
    for (; k + 16 <= count; k += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(eight(k), eight(k + 8)));
    }
#endif
    for (; k < count; ++k) out[k] = static_cast<std::uint8_t>((top[k] * (256 - v) + bottom[k] * v + offset) >> 16);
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
        // Bottom up: the rows written last, still in the cache, are the first ones
        // the next step reads.
        const int first = task * r;
        for (int y = end - 1; y >= first; --y) {
            const std::uint8_t* r0 = pixels + 2 * y * stride;
            halveRow(r0, r0 + stride, dst + static_cast<std::ptrdiff_t>(y) * nw * 4, nw, y > first ? -2 * stride : 0);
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
    s.xpair.resize(4 * count);
    for (int i = 0; i < w; ++i) {
        const sample c = bilinear(i, sw, w);
        s.xa[i] = 4 * c.first;
        s.xb[i] = 4 * c.second;
        s.xw[i] = c.weight;
        const auto pair = static_cast<std::uint32_t>(256 - c.weight) | static_cast<std::uint32_t>(c.weight) << 16;
        std::fill_n(s.xpair.begin() + 4 * i, 4, pair);
        if (s.adjacent == i && c.second == c.first + 1) s.adjacent = i + 1;
    }
    return s;
}

void scaler::bgrx(const std::uint8_t* pixels, std::ptrdiff_t stride, int first, int end, std::uint8_t* out,
                  scalerRows& rows) const {
    const std::size_t rowBytes = static_cast<std::size_t>(w) * 4;
    if (xa.empty()) {
        for (int i = first; i < end; ++i, out += rowBytes) {
            const std::uint8_t* src = pixels + i * stride;
            std::memcpy(out, src, rowBytes);
        }
        return;
    }
    rows.top.resize(rowBytes);
    rows.bottom.resize(rowBytes);
    // Blended source rows are kept while the next output rows still use them.
    int topRow = -1, bottomRow = -1;
    auto nextRow = [&](int row) { return row + 1 < sh ? pixels + (row + 1) * stride : nullptr; };
    for (int i = first; i < end; ++i, out += rowBytes) {
        const sample r = bilinear(i, sh, h);
        if (topRow != r.first) {
            if (bottomRow == r.first) {
                std::swap(rows.top, rows.bottom);
                std::swap(topRow, bottomRow);
            } else {
                blendColumns(*this, pixels + r.first * stride, nextRow(r.first), rows.top.data());
                topRow = r.first;
            }
        }
        const std::int16_t* bottom = rows.top.data();
        if (r.second != r.first) {
            if (bottomRow != r.second) {
                blendColumns(*this, pixels + r.second * stride, nextRow(r.second), rows.bottom.data());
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
    for (std::size_t k = 0; k < out.size(); k += 4) {
        std::swap(out[k], out[k + 2]);
        out[k + 3] = 255;
    }
    return out;
}

}  // namespace vantrel::ndi
