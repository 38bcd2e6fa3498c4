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

#include <string>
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

}  // namespace
