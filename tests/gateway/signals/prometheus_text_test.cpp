// The Prometheus text reader of the engine-metrics scraper and the gauges it derives:
// alias order, sums over label sets, malformed lines passed over, never a crash.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "gateway/signals/engine_metrics.hpp"
#include "gateway/signals/prometheus_text.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::signals;
namespace {

using namespace std::string_view_literals;
// The order is the priority: a later name counts only if no earlier one gave a readable sample.
constexpr std::array kQueue = {"vllm:num_requests_waiting"sv, "sglang:num_queue_reqs"sv};

TEST(PrometheusText, SampleValueForms) {
    struct Case {
        std::string_view token;
        std::optional<double> value;  // none: refused; NaN checked apart
    };
    // A number too large for a double, such as 1e400, is read as infinity and not refused. An
    // exponent needs digits on both sides of the e, and the whole token must be used up, so "3 "
    // with its trailing space is refused.
    const Case cases[] = {
        {"3", 3},       {"3.5", 3.5},  {".5", 0.5},     {"5.", 5},       {"-2", -2},    {"+2", 2},
        {"1e3", 1000},  {"1E-2", 0.01}, {"2.5e+1", 25}, {"Inf", INFINITY}, {"-infinity", -INFINITY},
        {"+INF", INFINITY}, {"1e400", INFINITY},
        {"", std::nullopt},     {".", std::nullopt},   {"e5", std::nullopt},  {"1e", std::nullopt},
        {"1e+", std::nullopt},  {"--1", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt},
        {"abc", std::nullopt},  {"1.2.3", std::nullopt}, {"3 ", std::nullopt}, {"infinit", std::nullopt},
        {"+", std::nullopt},    {"1_000", std::nullopt},
    };
    for (const auto& c : cases) {
        // Comparing optionals checks presence and value together, so a refused token cannot pass
        // for 0. Infinity equals itself and can stay in the table.
        EXPECT_EQ(parse_sample_value(c.token), c.value) << "token '" << c.token << "'";
    }
    // NaN is unequal even to itself, so the comparison above would fail for it; presence and isnan
    // are checked instead.
    for (auto nan : {"nan"sv, "NaN"sv, "-NAN"sv}) {
        auto v = parse_sample_value(nan);
        ASSERT_TRUE(v) << nan;
        EXPECT_TRUE(std::isnan(*v));
    }
}

TEST(PrometheusText, SumsOverLinesAndAliases) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<double> sum;
    };
    // An unreadable value and a non-finite one differ: "abc" counts as no sample, so the search
    // moves on to the second alias and gives 5, while NaN or +Inf counts as found and ends the
    // search without a result. Samples add up within one alias only: 3 and 4 give 7, but 2 under
    // the first name and 5 under the second give 2.
    const Case cases[] = {
        {"two label sets add up",
         "vllm:num_requests_waiting{model=\"a\"} 3\nvllm:num_requests_waiting{model=\"b\"} 4\n", 7},
        {"the first alias found wins", "vllm:num_requests_waiting 2\nsglang:num_queue_reqs 5\n", 2},
        {"an unreadable value is not found", "vllm:num_requests_waiting abc\nsglang:num_queue_reqs 5\n", 5},
        {"a non-finite sum stops the search", "vllm:num_requests_waiting NaN\nsglang:num_queue_reqs 5\n",
         std::nullopt},
        {"an infinite sample too", "vllm:num_requests_waiting +Inf\nsglang:num_queue_reqs 5\n", std::nullopt},
        {"a timestamp after the value is ignored", "vllm:num_requests_waiting 3 1700000000000\n", 3},
        {"a label value with spaces", "vllm:num_requests_waiting{model=\"big model\",x=\"a } b\"} 6\n", 6},
        {"comments and HELP lines are skipped",
         "# HELP vllm:num_requests_waiting waiting\n# TYPE vllm:num_requests_waiting gauge\n#vllm:num_requests_waiting 9\n"
         "vllm:num_requests_waiting 1\n",
         1},
        {"a tab does not end the name", "vllm:num_requests_waiting\t4\nsglang:num_queue_reqs 8\n", 8},
        {"leading and trailing white space is trimmed", "   vllm:num_requests_waiting 4  \n", 4},
        {"CRLF line ends", "vllm:num_requests_waiting 4\r\nvllm:num_requests_waiting 1\r\n", 5},
        {"no final line feed", "vllm:num_requests_waiting 4", 4},
        {"a prefix of the name does not match", "vllm:num_requests_waiting_total 4\nvllm:num_requests 2\n",
         std::nullopt},
        {"the name is case-sensitive", "VLLM:num_requests_waiting 4\n", std::nullopt},
        {"a line without a value", "vllm:num_requests_waiting\nvllm:num_requests_waiting{a=\"b\"}\n", std::nullopt},
        {"an unclosed label set has no value", "vllm:num_requests_waiting{a=\"b\" 4\n", std::nullopt},
        {"labels directly followed by the value", "vllm:num_requests_waiting{a=\"b\"}4\n", 4},
        {"empty text", "", std::nullopt},
        {"only line feeds", "\n\n\r\n", std::nullopt},
        {"a lone CR inside a line is white space", "vllm:num_requests_waiting 4\rx\n", 4},
        {"non-breaking spaces are white space", "\xC2\xA0vllm:num_requests_waiting\xC2\xA0" "2\n", std::nullopt},
        {"bytes that are not UTF-8 around", "\xff\xfe\nvllm:num_requests_waiting 2\n\x80 3\n", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(sum_metric_samples(c.text, kQueue), c.sum) << c.what;
}

TEST(PrometheusText, EngineGaugesFromAPage) {
    struct Case {
        const char* text;
        std::uint64_t queue;
        std::optional<double> kv;
    };
    // The queue depth is rounded with halves going up, 2.5 to 3 and 3.5 to 4, then held to the
    // range of the integer: -1 becomes 0 and 1e30 the maximum. A cache usage above 1 is taken as a
    // percentage, so 42 gives 0.42 and 1.5 gives 0.015, while exactly 1 stays 1.0. There is no
    // upper cap, as 150 gives 1.5. A negative usage is dropped, but -0 is kept.
    const Case cases[] = {
        {"vllm:num_requests_waiting 2.5\nvllm:gpu_cache_usage_perc 0.42\n", 3, 0.42},
        {"vllm:num_requests_waiting 3.5\nvllm:gpu_cache_usage_perc 42\n", 4, 0.42},
        {"vllm:num_requests_waiting 0.4\nvllm:gpu_cache_usage_perc 1\n", 0, 1.0},
        {"vllm:num_requests_waiting -1\nvllm:gpu_cache_usage_perc 1.5\n", 0, 0.015},
        {"vllm:num_requests_waiting 1e30\nvllm:gpu_cache_usage_perc 150\n", std::numeric_limits<std::uint64_t>::max(),
         1.5},
        {"vllm:gpu_cache_usage_perc -0.1\n", 0, std::nullopt},
        {"vllm:gpu_cache_usage_perc -0\n", 0, -0.0},
    };
    for (const auto& c : cases) {
        const runtime::EngineMetrics m = parse_engine_metrics(c.text);
        EXPECT_EQ(m.queue_depth, c.queue) << c.text;
        // Fatal on purpose: the dereference below needs both sides to hold a value once c.kv does.
        ASSERT_EQ(m.kv_cache_utilization.has_value(), c.kv.has_value()) << c.text;
        if (c.kv) {
            // Allows for the last-digit rounding that dividing a percentage by 100 can bring.
            EXPECT_DOUBLE_EQ(*m.kv_cache_utilization, *c.kv) << c.text;
        }
        // The parser sets this for each page it is given, whatever the values on it.
        EXPECT_TRUE(m.scrape_up);
    }
    const runtime::EngineMetrics full = parse_engine_metrics(
        "sglang:num_running_reqs 2\nsglang:num_queue_reqs 1\nsglang:token_usage 0.5\nsglang:gen_throughput 812.5\n"
        "tgi_batch_current_size 9\n");
    // The page also has tgi_batch_current_size 9, but the sglang name comes earlier in the alias
    // order, so the result is 2 and not 9 or the sum 11.
    EXPECT_EQ(full.running_requests, 2u);
    EXPECT_EQ(full.queue_depth, 1u);
    EXPECT_EQ(full.kv_cache_utilization, 0.5);
    EXPECT_EQ(full.generation_throughput, 812.5);
    const runtime::EngineMetrics tgi = parse_engine_metrics("tgi_queue_size 4\ntgi_batch_current_size 9\n");
    EXPECT_EQ(tgi.queue_depth, 4u);
    // The same tgi name is used once no earlier alias is on the page.
    EXPECT_EQ(tgi.running_requests, 9u);
    // A reachable page without any of the names.
    runtime::EngineMetrics none = parse_engine_metrics("process_cpu_seconds_total 12\n");
    // Missing counts read as 0, but missing cache usage and throughput stay empty, so a caller can
    // tell unknown from zero there. The page still counts as a successful scrape.
    EXPECT_EQ(none, (runtime::EngineMetrics{0, 0, std::nullopt, std::nullopt, true}));
    // A negative throughput is dropped like a negative cache usage, not raised to 0.
    EXPECT_EQ(parse_engine_metrics("avg_generation_throughput_toks_per_s -3\n").generation_throughput, std::nullopt);
}

TEST(PrometheusText, ArbitraryBytesNeverBreakTheReader) {
    // Random pages built from the characters that matter to the reader; the reader must
    // answer (anything) without faults. The sanitizer run of the tests checks the memory.
    const std::string alphabet = "vlm:_num{}\"= \t\r\n#.eE+-0123456789infa\xC2\xA0\xff";
    // The fixed seed repeats the same pages on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 rng(12345);
    // Both bounds are inclusive, hence the size less one.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 200);
    // The short and the empty name go beyond what a real alias list holds: "v" can easily turn up
    // in random text, and the empty name tries the matching at its limit.
    const std::array names = {"vllm:num_requests_waiting"sv, "v"sv, ""sv};
    for (int i = 0; i < 3000; ++i) {
        // Random bytes would hardly ever spell a full metric name, so every third page starts with
        // one and its random part tests the reading of labels and values.
        std::string text = (i % 3 == 0) ? "vllm:num_requests_waiting" : "";
        for (std::size_t n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
        const auto sum = sum_metric_samples(text, names);
        // Having no sum is a valid answer for any page; a sum that is returned must be finite,
        // because NaN and infinity are reported as no result.
        if (sum) {
            EXPECT_TRUE(std::isfinite(*sum));
        }
        (void)parse_engine_metrics(text);
    }
}

}  // namespace
}  // namespace zarvex::gateway
