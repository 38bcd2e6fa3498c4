// The frame path: a captured frame to JPEG strips, next to TurboJPEG alone on an
// image already at the output size (the least any frame can cost), and the
// halving step next to a plain copy of the same bytes.
//
//   build/bench/benchmarks --benchmark_filter='Ndi'
//
// Compare BM_NdiJPEG_1080to540 with BM_NdiTurboJPEGOnly/960/540 and
// BM_NdiJPEG_1080to720 with BM_NdiTurboJPEGOnly/1280/720 (same run, same
// settings); BM_NdiTurboJPEGOnlySamePixels encodes exactly the image ndiJPEG
// does, for the cost beyond encoding alone. Halving and memcpy report bytes of
// source read per second.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "ndi/jpeg.h"
#include "ndi/scaler.h"
#include "ndi/strip_encoder.h"

using namespace vantrel::ndi;

namespace {

// A camera-like picture: smooth gradients, a few hard edges and some grain.
std::vector<std::uint8_t> picture(int width, int height) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(width) * height * 4);
    std::mt19937 rng(1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* px = &p[(static_cast<std::size_t>(y) * width + x) * 4];
            const int bar = 8 * x / width;
            const int grain = static_cast<int>(rng() % 9) - 4;
            px[0] = static_cast<std::uint8_t>(std::clamp((bar & 1 ? 200 : 40) + 50 * y / height + grain, 0, 255));
            px[1] = static_cast<std::uint8_t>(std::clamp((bar & 2 ? 190 : 30) + 60 * x / width + grain, 0, 255));
            px[2] = static_cast<std::uint8_t>(std::clamp((bar & 4 ? 210 : 20) + 40 * (x + y) / (width + height) + grain, 0, 255));
            px[3] = 255;
        }
    }
    return p;
}

NDIlib_video_frame_v2_t frameOf(std::vector<std::uint8_t>& p, int width, int height) {
    NDIlib_video_frame_v2_t f{};
    f.xres = width;
    f.yres = height;
    f.FourCC = fourCCBGRX;
    f.picture_aspect_ratio = 16.f / 9;
    f.p_data = p.data();
    f.line_stride_in_bytes = 4 * width;
    return f;
}

void frameToJPEG(benchmark::State& state, int xres, int yres, int w, int h) {
    auto pixels = picture(xres, yres);
    const auto frame = frameOf(pixels, xres, yres);
    for (auto _ : state) {
        auto image = ndiJPEG(frame, w, h);
        if (!image) state.SkipWithError("refused");
        benchmark::DoNotOptimize(image);
    }
    state.counters["workers"] = ndiWorkers();
}

void BM_NdiJPEG_1080to540(benchmark::State& state) { frameToJPEG(state, 1920, 1080, 960, 540); }
void BM_NdiJPEG_1080to720(benchmark::State& state) { frameToJPEG(state, 1920, 1080, 1280, 720); }
void BM_NdiJPEG_2160to720(benchmark::State& state) { frameToJPEG(state, 3840, 2160, 1280, 720); }

void encodeOnly(benchmark::State& state, const std::vector<std::uint8_t>& pixels, int width, int height) {
    tjhandle handle = tjInitCompress();
    unsigned long capacity = tjBufSize(width, height, TJSAMP_420);
    unsigned char* buffer = tjAlloc(static_cast<int>(capacity));
    for (auto _ : state) {
        unsigned long size = capacity;
        if (tjCompress2(handle, pixels.data(), width, 4 * width, height, TJPF_RGBA, &buffer, &size, TJSAMP_420,
                        jpegQuality, TJFLAG_NOREALLOC) != 0) {
            state.SkipWithError("encode failed");
        }
        benchmark::DoNotOptimize(buffer);
    }
    tjFree(buffer);
    tjDestroy(handle);
}

// TurboJPEG alone: an RGBA image already at the output size, the same settings.
void BM_NdiTurboJPEGOnly(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    encodeOnly(state, picture(width, height), width, height);
}

// The same on the very pixels ndiJPEG encodes from the 1920×1080 picture (scaled
// before timing): scaling smooths the picture's grain, which makes it quicker to
// encode than the picture drawn at the output size.
void BM_NdiTurboJPEGOnlySamePixels(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    auto source = picture(1920, 1080);
    taskPool pool(1);
    std::vector<std::uint8_t> halved;
    const std::uint8_t* pixels = source.data();
    int sw = 1920, sh = 1080;
    if (width * 2 <= sw && height * 2 <= sh) {
        halveInto(source.data(), sw, sh, 4 * sw, halved, pool);
        pixels = halved.data();
        sw /= 2;
        sh /= 2;
    }
    encodeOnly(state, newScaler(sw, sh, width, height).rgba(pixels, 4 * sw, 0, height), width, height);
}

void BM_NdiHalve_1080(benchmark::State& state) {
    auto pixels = picture(1920, 1080);
    taskPool pool(1);
    std::vector<std::uint8_t> out;
    for (auto _ : state) {
        halveInto(pixels.data(), 1920, 1080, 4 * 1920, out, pool);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pixels.size()));
}

void BM_NdiMemcpy_1080(benchmark::State& state) {
    auto pixels = picture(1920, 1080);
    std::vector<std::uint8_t> out(pixels.size());
    for (auto _ : state) {
        std::memcpy(out.data(), pixels.data(), pixels.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(pixels.size()));
}

}  // namespace

BENCHMARK(BM_NdiJPEG_1080to540)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NdiTurboJPEGOnly)->Args({960, 540})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NdiTurboJPEGOnlySamePixels)->Args({960, 540})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NdiJPEG_1080to720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NdiTurboJPEGOnly)->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NdiTurboJPEGOnlySamePixels)->Args({1280, 720})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NdiJPEG_2160to720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NdiHalve_1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NdiMemcpy_1080)->Unit(benchmark::kMillisecond);
