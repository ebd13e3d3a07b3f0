// split_text over 1 MB of ordinary sentences, with an over-long sentence now
// and then so word packing is timed too; the 256 KB row shows the time grows
// linearly.
#include <benchmark/benchmark.h>

#include "speech/synthesis.hpp"

namespace {

std::string text_of(std::size_t bytes) {
    std::string text;
    const std::string sentence = "The quick brown fox jumps over the lazy dog near the riverbank café. ";
    std::string run_on;
    for (int i = 0; i < 90; ++i) run_on += "and then another clause follows ";
    run_on += "until it stops.\n";
    for (int i = 0; text.size() < bytes; ++i) text += i % 50 == 49 ? run_on : sentence;
    return text;
}

void BM_split_text(benchmark::State& state) {
    const std::string text = text_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(plim::split_text(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_split_text)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
