/*
 * Feeds frames to the frame encoder and measures what comes back: frameOf wraps a test picture,
 * the encoder returns base64 JPEG strips, and decode turns those into pixels again. The tests
 * cover output size and strip heights, equality with slow reference scaling, independence from the
 * fourth byte, refusal of unusable frames and the count of processors. Pictures are blank or come
 * from fixed random seeds, so a failure repeats. The processor test changes the calling thread's
 * own affinity and has to put it back.
 */
#include "ndi/jpeg.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <openssl/evp.h>
#include <turbojpeg.h>

#include <cmath>
#include <limits>
#include <random>

#include "ndi/strip_encoder.h"
#include "ndi_frame_reference.h"

using namespace vantrel::ndi;
namespace ref = ndi_reference;

namespace {

// The frame borrows the pixels of p, so p must outlive it and must not be resized while an encoder
// reads. Aspect 0 means the shape given by the pixel counts: 1280 x 720 stays 1280 x 720.
NDIlib_video_frame_v2_t frameOf(ref::picture& p, std::uint32_t fourCC = fourCCBGRX, float aspect = 0) {
    NDIlib_video_frame_v2_t f{};
    f.xres = p.width;
    f.yres = p.height;
    f.FourCC = fourCC;
    f.picture_aspect_ratio = aspect;
    f.p_data = p.bytes.data();
    f.line_stride_in_bytes = p.stride;
    return f;
}

struct decoded {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// Goes from base64 to JPEG bytes to RGBA. Text that is not base64 gives an empty result, and a
// JPEG that fails to decompress leaves rgba empty.
decoded decode(const std::string& strip) {
    // Four characters hold three bytes, so 8 characters need 6. The 3 extra bytes are slack and
    // keep the buffer from being empty for an empty strip.
    std::vector<unsigned char> bytes(strip.size() / 4 * 3 + 3);
    int size = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(strip.data()),
                               static_cast<int>(strip.size()));
    if (size < 0) return {};
    // EVP_DecodeBlock counts padding as decoded zero bytes: QQ== returns 3 although it holds one
    // byte. Taking one off for each trailing = gives 3 - 2 = 1, the true length.
    for (auto it = strip.rbegin(); it != strip.rend() && *it == '='; ++it) --size;
    decoded out;
    tjhandle h = tjInitDecompress();
    int subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(h, bytes.data(), static_cast<unsigned long>(size), &out.width, &out.height, &subsamp,
                            &colorspace) == 0) {
        out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
        // Pitch 0 means rows packed at 4 x width, which matches the buffer size above and lets
        // decodeAll join strips end to end.
        if (tjDecompress2(h, bytes.data(), static_cast<unsigned long>(size), out.rgba.data(), out.width, 0,
                          out.height, TJPF_RGBA, 0) != 0) {
            out.rgba.clear();
        }
    }
    tjDestroy(h);
    return out;
}

// The whole image from its strips, top down.
decoded decodeAll(const jpegImage& image) {
    decoded all{image.width, 0, {}};
    for (const auto& strip : image.strips) {
        const decoded d = decode(strip);
        EXPECT_EQ(d.width, image.width);
        all.height += d.height;
        all.rgba.insert(all.rgba.end(), d.rgba.begin(), d.rgba.end());
    }
    return all;
}

}  // namespace

// The strip heights fit this rule: rows divided by workers, rounded up, then up to a multiple of
// 16, with the rest in the last strip. 720 rows for 4 workers: 180 becomes 192, giving 192, 192,
// 192 and 144. 70 rows for 4: 18 becomes 32, giving 32, 32 and 6, one strip fewer than there are
// workers.
TEST(NdiJpeg, SizeAndStripsFollowTheBoxTheAspectAndTheWorkers) {
    // The first sizes and the aspect describe the source, w and h the box asked for, the rest what
    // must come out. 16:9 on 1440 x 1080 widens to 1080 x 16 / 9 = 1920, while 1279 x 720 would
    // become 1280 and is left alone.
    struct row {
        const char* what;
        int xres, yres;
        float aspect;
        int w, h, workers;
        int width, height;
        std::vector<int> strips;
    } rows[] = {
        {"halved once, channels only", 1920, 1080, 16.f / 9, 960, 540, 1, 960, 540, {540}},
        {"bilinear, 8 processors", 1920, 1080, 16.f / 9, 1280, 720, 4, 1280, 720, {192, 192, 192, 144}},
        {"never enlarged", 1280, 720, 0, 1920, 1080, 1, 1280, 720, {720}},
        {"no box", 1280, 720, 0, 0, 0, 1, 1280, 720, {720}},
        {"negative box is no limit", 1280, 720, 0, -5, -1, 1, 1280, 720, {720}},
        {"width limit only", 1920, 1080, 0, 640, 0, 1, 640, 360, {360}},
        {"height limit only", 1920, 1080, 0, 0, 270, 1, 480, 270, {270}},
        {"stretched to display aspect", 1440, 1080, 16.f / 9, 0, 0, 4, 1920, 1080, {272, 272, 272, 264}},
        {"one pixel off keeps its width", 1279, 720, 16.f / 9, 0, 0, 1, 1279, 720, {720}},
        {"NaN aspect is the pixel aspect", 640, 360, std::numeric_limits<float>::quiet_NaN(), 0, 0, 1, 640, 360, {360}},
        {"three rows, 4 workers", 50, 3, 0, 0, 0, 4, 50, 3, {3}},
        {"just over 16 per worker", 40, 70, 0, 0, 0, 4, 40, 70, {32, 32, 6}},
        {"odd rows per worker", 40, 70, 0, 0, 0, 2, 40, 70, {48, 22}},
        {"tiny box", 300, 200, 0, 1, 1, 2, 1, 1, {1}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        frameEncoder encoder(r.workers);
        ref::picture p = ref::blank(r.xres, r.yres, 4 * r.xres);
        const auto image = encoder.encode(frameOf(p, fourCCBGRX, r.aspect), r.w, r.h);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, r.width);
        EXPECT_EQ(image->height, r.height);
        std::vector<int> heights;
        for (const auto& strip : image->strips) {
            const decoded d = decode(strip);
            EXPECT_EQ(d.width, r.width);
            heights.push_back(d.height);
        }
        EXPECT_EQ(heights, r.strips);
    }
}

// The strips are exactly the JPEGs of the image defined by halving and the
// bilinear step, and decode to it within JPEG tolerance.
TEST(NdiJpeg, StripsEncodeExactlyTheScaledImage) {
    std::mt19937 rng(5);
    // A source is halved while the half is no smaller than the output. For 70 wide, 383 x 215 goes
    // to 191 x 107, then 95 x 53; a third halving would give 47, under 70, so the bilinear step
    // makes 70 x 39 from there. Strides above 4 x width, such as 780 for 192, put padding between
    // rows that must not show up as pixels.
    struct row {
        const char* what;
        int xres, yres, stride;
        std::uint32_t fourCC;
        float aspect;
        int w, h, workers;
        int width, height;
        int halvings;
    } rows[] = {
        {"halved once then channels only", 192, 108, 768, fourCCBGRX, 16.f / 9, 96, 54, 1, 96, 54, 1},
        {"bilinear only", 192, 108, 780, fourCCBGRA, 0, 128, 72, 4, 128, 72, 0},
        {"halved twice then bilinear", 383, 215, 1540, fourCCBGRA, 0, 70, 0, 3, 70, 39, 2},
        {"untouched, padded rows", 97, 61, 400, fourCCBGRA, 0, 0, 0, 4, 97, 61, 0},
        {"stretched wider", 60, 45, 240, fourCCBGRX, 16.f / 9, 0, 0, 2, 80, 45, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        ref::picture p = ref::smoothPicture(rng, r.xres, r.yres, r.stride);
        frameEncoder encoder(r.workers);
        const auto image = encoder.encode(frameOf(p, r.fourCC, r.aspect), r.w, r.h);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, r.width);
        ASSERT_EQ(image->height, r.height);

        ref::picture source = p;
        for (int i = 0; i < r.halvings; ++i) source = ref::halved(source);
        const auto want = ref::scaledRGBA(source, r.width, r.height);

        // Comparing base64 text is stricter than comparing pixels: it also pins the JPEG settings
        // and the places where the image is cut.
        stripEncoder jpeg;
        const int rowsPerStrip = stripHeight(r.height, r.workers);
        const std::size_t rowBytes = 4 * static_cast<std::size_t>(r.width);
        std::vector<std::string> strips;
        for (int first = 0; first < r.height; first += rowsPerStrip) {
            // The last strip takes what is left: 72 rows for 4 workers are cut into 32, 32 and 8.
            const int rows = std::min(rowsPerStrip, r.height - first);
            strips.push_back(*jpeg.encode(want.data() + first * rowBytes, r.width, static_cast<int>(rowBytes), rows,
                                          pixelOrder::rgba));
        }
        EXPECT_EQ(image->strips, strips);

        // Equal strips could still share a mistake, such as red and blue swapped in both. Decoding
        // to RGBA and comparing with the reference pixels would show it.
        const decoded all = decodeAll(*image);
        ASSERT_EQ(all.rgba.size(), want.size());
        int worst = 0;
        double total = 0;
        for (std::size_t k = 0; k < want.size(); ++k) {
            const int diff = std::abs(all.rgba[k] - want[k]);
            worst = std::max(worst, diff);
            total += diff;
        }
        EXPECT_LE(worst, 12);
        // The mean includes the alpha bytes. Where those agree at 255, the three colours alone may
        // average up to 2.0 x 4 / 3, about 2.7.
        EXPECT_LE(total / static_cast<double>(want.size()), 2.0);
    }
}

TEST(NdiJpeg, SourceAlphaNeverReachesTheOutput) {
    std::mt19937 rng(9);
    ref::picture withAlpha = ref::smoothPicture(rng, 64, 48, 256);  // random fourth bytes
    ref::picture without = withAlpha;
    for (int y = 0; y < without.height; ++y)
        for (int x = 0; x < without.width; ++x) without.at(x, y)[3] = 255;
    frameEncoder encoder(2);
    // For a frame 64 wide, half is 32: too small for box 40, which is therefore blended directly,
    // and an exact fit for box 32.
    for (int box : {0, 40, 32}) {  // untouched, bilinear, halved
        SCOPED_TRACE(box);
        const auto a = encoder.encode(frameOf(withAlpha, fourCCBGRA), box, 0);
        const auto b = encoder.encode(frameOf(without, fourCCBGRX), box, 0);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->strips, b->strips);
    }
}

TEST(NdiJpeg, UnusableFramesAreRefusedWithoutReadingThem) {
    // A valid frame, 16 x 8 with stride 4 x 16 = 64, so a refusal below comes from the row's
    // change and not from the frame itself.
    ref::picture p = ref::blank(16, 8, 64);
    struct row {
        const char* what;
        void (*change)(NDIlib_video_frame_v2_t&);
        int w = 0;
    } rows[] = {
        {"no pixels", [](NDIlib_video_frame_v2_t& f) { f.p_data = nullptr; }},
        {"another FourCC", [](NDIlib_video_frame_v2_t& f) { f.FourCC = 0x59565955; }},  // UYVY
        {"stride below 4 x width", [](NDIlib_video_frame_v2_t& f) { f.line_stride_in_bytes = 63; }},
        {"negative stride", [](NDIlib_video_frame_v2_t& f) { f.line_stride_in_bytes = -64; }},
        {"no width", [](NDIlib_video_frame_v2_t& f) { f.xres = 0; }},
        {"negative height", [](NDIlib_video_frame_v2_t& f) { f.yres = -8; }},
        {"wider than a JPEG", [](NDIlib_video_frame_v2_t& f) {
             // The stride grows along, 4 x 70000 = 280000, so that only the width can be the
             // reason for refusal.
             f.xres = 70000;
             f.line_stride_in_bytes = 280000;
         }},
        {"taller than a JPEG", [](NDIlib_video_frame_v2_t& f) { f.yres = 65536; }},
        {"huge width and stride", [](NDIlib_video_frame_v2_t& f) {
             // Four times this width still fits in an int and within the stride, but stride x
             // height is far beyond 32 bits.
             f.xres = std::numeric_limits<int>::max() / 4;
             f.line_stride_in_bytes = std::numeric_limits<int>::max();
             f.yres = std::numeric_limits<int>::max();
         }},
        {"infinite aspect", [](NDIlib_video_frame_v2_t& f) { f.picture_aspect_ratio = INFINITY; }},
        {"infinite aspect in a box", [](NDIlib_video_frame_v2_t& f) { f.picture_aspect_ratio = INFINITY; }, 100},
        {"huge aspect", [](NDIlib_video_frame_v2_t& f) { f.picture_aspect_ratio = 3e38f; }},
        {"display wider than a JPEG", [](NDIlib_video_frame_v2_t& f) {
             // The display width is aspect x height = 9000 x 8 = 72000. That is over 65535 but
             // only 1.2 times the pixel width, so the limit of 4 times is not what refuses it.
             f.xres = 60000;
             f.line_stride_in_bytes = 240000;
             f.picture_aspect_ratio = 60000.f * 1.2f / 8;
         }},
        {"display over 4 x its width", [](NDIlib_video_frame_v2_t& f) {
             // Aspect 1 with 60000 rows asks for 60000 columns: under 65535, but far over 4 x 1.
             f.xres = 1;
             f.line_stride_in_bytes = 4;
             f.yres = 60000;
             f.picture_aspect_ratio = 1;
         }},
    };
    frameEncoder encoder(2);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        NDIlib_video_frame_v2_t f = frameOf(p);
        r.change(f);
        // Nothing is read: a pixel pointer that is not null leads nowhere valid.
        if (f.p_data) f.p_data = reinterpret_cast<std::uint8_t*>(alignof(std::max_align_t));
        EXPECT_EQ(ndiSize(f, r.w, 0).has_value(), false);
        EXPECT_FALSE(encoder.encode(f, r.w, 0));
        EXPECT_FALSE(ndiJPEG(f, r.w, 0));
    }
    // The same frame untouched is fine, through the shared encoder too.
    const auto image = ndiJPEG(frameOf(p), 0, 0);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 16);
    EXPECT_EQ(image->height, 8);
}

// The processors counted are those this thread may run on, as taskset, a cgroup
// CPU set or a container leaves them, not all of the machine's.
TEST(NdiJpeg, ProcessorsAreThoseTheProcessMayRunOn) {
    // Affinity belongs to the calling thread and outlasts the test, so the first mask is kept to
    // be put back.
    cpu_set_t saved;
    CPU_ZERO(&saved);
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    // Processor numbers can have gaps, for example 2, 5 and 7, so the narrowed masks are built
    // from this list and not by counting up from 0.
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &saved)) cpus.push_back(cpu);
    EXPECT_EQ(availableProcessors(), static_cast<int>(cpus.size()));
    for (const std::size_t k : {std::size_t{1}, std::size_t{3}}) {
        if (k > cpus.size()) continue;
        SCOPED_TRACE(k);
        cpu_set_t some;
        CPU_ZERO(&some);
        for (std::size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &some);
        ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
        EXPECT_EQ(availableProcessors(), static_cast<int>(k));
        // The expected values fit one worker fewer than processors, but at least one: 1 gives 1, 3
        // gives 2.
        EXPECT_EQ(ndiWorkers(), k == 1 ? 1 : 2);
        // Later tests would otherwise run on the narrowed set. The two checks above are EXPECT, so
        // a failed one still reaches this line.
        ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
    }
}
