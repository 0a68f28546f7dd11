// Parsing a configuration with many date-times on one line: the time per date-time stays
// flat as the line grows (each value's written text is found from a per-line table).

#include <string>

#include <benchmark/benchmark.h>

#include "core/config/toml_value.hpp"

namespace {

std::string date_times_on_one_line(int n, bool wide) {
    std::string text = wide ? "\"\xC3\xA9\" = [" : "a = [";
    for (int i = 0; i < n; ++i) {
        if (i) text += ", ";
        text += "1979-05-27T07:32:00Z";
    }
    return text + "]\n";
}

void BM_TomlDateTimesOnOneLine(benchmark::State& state) {
    const std::string text = date_times_on_one_line(static_cast<int>(state.range(0)), state.range(1) != 0);
    for (auto _ : state) {
        auto v = zarvex::core::config::parse_toml(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_TomlDateTimesOnOneLine)->ArgsProduct({{1000, 4000, 16000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
