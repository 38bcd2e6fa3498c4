/*
 * Checks the frame scaler and its task pool: image results are compared byte for byte with a
 * reference implementation, and the pool is checked by counting what its tasks did. Fixed random
 * seeds make the input sequence repeatable, so a failing size comes back on the next run. Halving
 * takes the pool as an argument and is tried with one and several workers, since the split must
 * not change the pixels. The bilinear scaler is called directly, for whole images and for a band
 * of rows. The last two tests drive the pool alone, under concurrent callers and under throwing
 * tasks.
 */
#include "ndi/scaler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "ndi/task_pool.h"
#include "ndi_frame_reference.h"

using namespace vantrel::ndi;
namespace ref = ndi_reference;

TEST(NdiScaler, HalvingIsExactOnOddAndEvenSizesAndStrides) {
    std::mt19937 rng(7);
    // Odd sizes round down, so 9x7 must give 4x3, and 1x5 gives width 0, the empty case.
    const int sizes[][2] = {{2, 2}, {3, 3}, {9, 7}, {16, 16}, {37, 22}, {64, 3}, {130, 9}, {1, 5}};
    for (int workers : {1, 4}) {
        taskPool pool(workers);
        for (const auto& size : sizes) {
            // Padding of 3 makes the stride no multiple of four: 9 pixels take 36 bytes, but rows
            // start 39 apart.
            for (int padding : {0, 3, 64}) {
                const ref::picture in = ref::randomPicture(rng, size[0], size[1], 4 * size[0] + padding);
                const halvedImage out = halve(in.bytes.data(), in.width, in.height, in.stride, pool);
                const ref::picture want = ref::halved(in);
                SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1] << " stride +" << padding
                                                << " workers " << workers);
                EXPECT_EQ(out.width, size[0] / 2);
                EXPECT_EQ(out.height, size[1] / 2);
                EXPECT_EQ(out.stride, 4 * (size[0] / 2));
                // A zero width or height must yield no bytes, whatever the reference returns for
                // it.
                EXPECT_EQ(out.pixels, out.width && out.height ? want.bytes : std::vector<std::uint8_t>{});
            }
        }
    }
}

TEST(NdiScaler, HalvingReusesABufferWithoutLeftovers) {
    std::mt19937 rng(3);
    taskPool pool(2);
    std::vector<std::uint8_t> buffer(4096, 0xAB);  // a larger earlier frame's bytes
    const ref::picture in = ref::randomPicture(rng, 11, 6, 44);
    halveInto(in.bytes.data(), in.width, in.height, in.stride, buffer, pool);
    // Vector equality also compares length, so the 4096-byte buffer must shrink to the 5x3 result
    // as well as lose its 0xAB bytes.
    EXPECT_EQ(buffer, ref::halved(in).bytes);
}

TEST(NdiScaler, BilinearStepIsExactAndAlphaIsAlways255) {
    std::mt19937 rng(11);
    struct row {
        int sw, sh, stride, w, h;
    } rows[] = {
        {20, 14, 80, 20, 14},   // same size: channels only
        {19, 13, 83, 19, 13},   // same size, padded rows
        {30, 17, 120, 20, 11},  // down by 1.5
        {31, 23, 128, 16, 12},  // down by nearly 2
        {12, 9, 48, 16, 9},     // wider than the source: a stretched display aspect
        {7, 5, 28, 29, 4},
        {40, 3, 163, 27, 2},
        {1, 1, 4, 3, 2},  // one source pixel
        {5, 1, 20, 3, 1},
        {9, 9, 36, 1, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.sw << "x" << r.sh << " -> " << r.w << "x" << r.h);
        const ref::picture in = ref::randomPicture(rng, r.sw, r.sh, r.stride);
        const scaler s = newScaler(r.sw, r.sh, r.w, r.h);
        // The xa table is empty exactly when neither dimension changes; a change in one alone must
        // fill it.
        EXPECT_EQ(s.xa.empty(), r.sw == r.w && r.sh == r.h);
        const auto want = ref::scaledRGBA(in, r.w, r.h);
        EXPECT_EQ(s.rgba(in.bytes.data(), in.stride, 0, r.h), want);
        // A band of rows on its own, as one strip computes it.
        if (r.h >= 3) {
            // The last two arguments of rgba are a half-open row range, so 1 to h - 1 drops the
            // first and last rows. For 16x9 that trims 64 bytes from each end of 576, leaving
            // seven rows. Below three rows the band would be empty.
            const std::size_t rowBytes = 4 * static_cast<std::size_t>(r.w);
            EXPECT_EQ(s.rgba(in.bytes.data(), in.stride, 1, r.h - 1),
                      std::vector<std::uint8_t>(want.begin() + rowBytes, want.end() - rowBytes));
        }
    }
}

TEST(NdiScaler, PoolRunsEveryTaskOnceAndTakesConcurrentBatchesInTurn) {
    taskPool pool(4);
    ASSERT_EQ(pool.size(), 4);
    auto batch = [&pool](int count) {
        // Counters start at zero and belong to one batch, so a skipped task reads 0 and a repeated
        // one 2.
        std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
        std::atomic<bool> slotsInRange{true};
        pool.run(count, [&](int task, int slot) {
            runs[static_cast<std::size_t>(task)]++;
            if (slot < 0 || slot >= 4) slotsInRange = false;
        });
        for (auto& n : runs) EXPECT_EQ(n.load(), 1);
        EXPECT_TRUE(slotsInRange);
    };
    std::thread other([&] {
        for (int i = 0; i < 50; ++i) batch(5);
    });
    // Batch sizes cycle from 1 to 7, covering fewer tasks than the four slots and more.
    for (int i = 0; i < 50; ++i) batch(1 + i % 7);
    other.join();
}

// A task that throws ends only itself: the batch finishes, nothing runs after
// run returns, the first exception reaches the caller, and the pool goes on.
TEST(NdiScaler, PoolContainsATaskThatThrows) {
    // One slot runs the batch on the calling thread alone: the same rule holds there.
    for (const int size : {1, 3}) {
        taskPool pool(size);
        // The throwing task is the first, the last, or every one of the six.
        for (const auto& throwing : {std::vector<int>{0}, std::vector<int>{5}, std::vector<int>{0, 1, 2, 3, 4, 5}}) {
            SCOPED_TRACE(testing::Message() << "pool of " << size << ", " << throwing.size() << " throwing");
            std::vector<std::atomic<int>> finished(6);
            std::atomic<int> running{0};
            bool thrown = false;
            try {
                pool.run(6, [&](int task, int) {
                    ++running;
                    if (std::ranges::find(throwing, task) != throwing.end()) {
                        // The throw skips the decrement at the end of the task, so it has to
                        // happen here or the count would never return to zero.
                        --running;
                        throw std::bad_alloc();
                    }
                    // The delay keeps other tasks in flight when one throws, so a run that
                    // returned early would likely leave the running count above zero.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    finished[static_cast<std::size_t>(task)]++;
                    --running;
                });
            } catch (const std::bad_alloc&) {
                thrown = true;
            }
            EXPECT_TRUE(thrown);
            EXPECT_EQ(running.load(), 0);  // no task outlives the call
            for (int task = 0; task < 6; ++task) {
                const bool throws = std::ranges::find(throwing, task) != throwing.end();
                EXPECT_EQ(finished[static_cast<std::size_t>(task)].load(), throws ? 0 : 1) << task;
            }
            // The same pool gets a fresh batch, which would come up short if the exception had
            // cost it a worker or left stale state.
            std::atomic<int> after{0};
            pool.run(4, [&](int, int) { ++after; });
            EXPECT_EQ(after.load(), 4);
        }
    }
}
