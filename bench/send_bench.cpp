// The outbound path of the page bridge: send (encode, queue, one wake-up) then
// flush (take the batch, build one delivery script), for typical "adv" Messages.
//
// BM_SendFlush/N is the whole path for a batch of N Messages; BM_CopyBaseline/N
// copies the same encoded bytes into one string, the least any delivery can cost.
// Compare their items_per_second at the same N: the ratio is the bridge's
// overhead over a plain copy (most of it is JSON encoding, which BM_EncodeOnly
// shows on its own).
//
//   build/bench/benchmarks --benchmark_filter='SendFlush|CopyBaseline|EncodeOnly'
#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "main/page_bridge.h"

using namespace vantrel;

namespace {

Message adv(int n) {
    return Message{{"t", "adv"},
                   {"id", "C4:7F:51:0A:" + std::to_string(10 + n % 90) + ":3E"},
                   {"name", "Gimbal " + std::to_string(n % 1000)},
                   {"rssi", -40 - n % 50},
                   {"uuids", {"0000fff0-0000-1000-8000-00805f9b34fb", "0000180a-0000-1000-8000-00805f9b34fb"}}};
}

std::vector<Message> messages(int count) {
    std::vector<Message> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(adv(i));
    return out;
}

void BM_SendFlush(benchmark::State& state) {
    const auto batch = messages(static_cast<int>(state.range(0)));
    std::size_t scriptBytes = 0;
    pageBridgeHooks hooks;
    hooks.wake = [] {};
    hooks.ready = [] { return true; };
    hooks.executeScript = [&](const std::string& script) {
        scriptBytes += script.size();
        benchmark::DoNotOptimize(script.data());
    };
    PageBridge bridge(*parseUrl("https://vantrel.app/"), hooks);
    for (auto _ : state) {
        for (const auto& m : batch) bridge.send(m);
        bridge.flush();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(scriptBytes));
}
BENCHMARK(BM_SendFlush)->Arg(1)->Arg(100)->Arg(10000);

void BM_EncodeOnly(benchmark::State& state) {
    const auto batch = messages(static_cast<int>(state.range(0)));
    for (auto _ : state)
        for (const auto& m : batch) benchmark::DoNotOptimize(json::encode(m));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeOnly)->Arg(1)->Arg(100)->Arg(10000);

void BM_CopyBaseline(benchmark::State& state) {
    std::vector<std::string> encoded;
    std::size_t total = 0;
    for (const auto& m : messages(static_cast<int>(state.range(0)))) {
        encoded.push_back(json::encode(m).value());
        total += encoded.back().size() + 1;
    }
    for (auto _ : state) {
        std::string all;
        all.reserve(total);
        for (const auto& text : encoded) {
            all.append(text);
            all += ',';
        }
        benchmark::DoNotOptimize(all.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(total));
}
BENCHMARK(BM_CopyBaseline)->Arg(1)->Arg(100)->Arg(10000);

// A frame of NDI video as the receiver sends it: five base64 strips of about
// 30,000 characters. BM_SendFlushFrame/0 goes as a delivery script, /1 as the
// JSON text of a batch (deliverThen); BM_CopyBaselineFrame copies the frame's
// encoded bytes once.
Message frame() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Message m{{"t", "ndi"}, {"op", "frame"}, {"id", 1}, {"w", 960}, {"h", 540}, {"ts", 1.7e12}};
    auto& strips = m["strips"] = Message::array();
    for (int s = 0; s < 5; ++s) {
        std::string strip(30000, 'A');
        for (std::size_t i = 0; i < strip.size(); ++i) strip[i] = alphabet[(i * 7 + i / 64 + s) % 64];
        strips.push_back(std::move(strip));
    }
    return m;
}

void BM_SendFlushFrame(benchmark::State& state) {
    const Message m = frame();
    std::size_t bytes = 0;
    pageBridgeHooks hooks;
    hooks.wake = [] {};
    hooks.ready = [] { return true; };
    std::function<void()> running;
    if (state.range(0) == 0) {
        hooks.executeScriptThen = [&](const std::string& script, std::function<void()> ran) {
            bytes += script.size();
            benchmark::DoNotOptimize(script.data());
            running = std::move(ran);
        };
    } else {
        hooks.deliverThen = [&](std::string batch, std::function<void()> ran) {
            bytes += batch.size();
            benchmark::DoNotOptimize(batch.data());
            running = std::move(ran);
        };
    }
    PageBridge bridge(*parseUrl("https://vantrel.app/"), hooks);
    for (auto _ : state) {
        bridge.send(m);
        bridge.flush();
        std::exchange(running, nullptr)();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_SendFlushFrame)->Arg(0)->Arg(1);

void BM_CopyBaselineFrame(benchmark::State& state) {
    const std::string encoded = json::encode(frame()).value();
    for (auto _ : state) {
        std::string copy = encoded;
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(encoded.size()));
}
BENCHMARK(BM_CopyBaselineFrame);

}  // namespace
