// The engine-metrics page reader on arbitrary text: the alias sums and the gauges.

#include <array>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "gateway/signals/prometheus_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace std::string_view_literals;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static constexpr std::array names = {"vllm:num_requests_waiting"sv, "a"sv, ""sv};
    const auto sum = zarvex::gateway::signals::sum_metric_samples(text, names);
    if (sum && !std::isfinite(*sum)) std::abort();
    (void)zarvex::gateway::signals::parse_sample_value(text);
    return 0;
}
