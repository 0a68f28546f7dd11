#include <gtest/gtest.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/pattern_formatter.h>

#include "core/logging.hpp"

using namespace zarvex::core;

namespace {

using L = LogLevel;

struct FilterCase {
    const char* text;
    bool valid;
    // (target, expected level) probes
    std::vector<std::pair<const char*, LogLevel>> probes;
};

}  // namespace

TEST(LogFilter, ParsesDirectives) {
    const FilterCase cases[] = {
        {"info", true, {{"zarvex_gateway", L::Info}}},
        {"DEBUG", true, {{"anything", L::Debug}}},
        {"warn,zarvex_gateway::cache=debug", true,
         {{"zarvex_gateway::cache", L::Debug}, {"zarvex_gateway::cache::x", L::Debug},
          {"zarvex_gateway::handlers", L::Warn}, {"zarvex_control", L::Warn}}},
        // Most specific prefix wins, whatever the order of the directives.
        {"zarvex_gateway::cache=error,zarvex_gateway=debug", true,
         {{"zarvex_gateway", L::Debug}, {"zarvex_gateway::handlers", L::Debug},
          {"zarvex_gateway::cache", L::Error}, {"zarvex_control", L::Info}}},
        // A later directive for the same target replaces the earlier one; so does a later bare level.
        {"zarvex_proxy=trace,error,zarvex_proxy=warn,off", true,
         {{"zarvex_proxy::pool", L::Warn}, {"other", L::Off}}},
        // A bare target enables every level for it.
        {"zarvex_balancer", true, {{"zarvex_balancer::adaptive", L::Trace}, {"zarvex_gateway", L::Info}}},
        {"0,zarvex_core=5", true, {{"x", L::Off}, {"zarvex_core::config", L::Trace}}},
        {" info , zarvex_control = debug ,", true, {{"zarvex_control", L::Debug}, {"x", L::Info}}},
        {"", false, {}},
        {" , ", false, {}},
        {"verbose", true, {{"verbose", L::Trace}, {"x", L::Info}}},  // a bare word is a target
        {"zarvex_gateway=loud", false, {}},
        {"=debug", false, {}},
        {"info,zarvex gateway=debug", false, {}},
        {"zarvex_gateway[span]=debug", false, {}},
        {"zarvex_gateway=6", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto f = parse_log_filter(c.text);
        ASSERT_EQ(f.has_value(), c.valid);
        for (const auto& [target, level] : c.probes) EXPECT_EQ(f->level_for(target), level) << target;
        // Invalid or blank filters fall back to info for everything.
        if (!c.valid) {
            EXPECT_EQ(log_filter_from(std::string(c.text)).level_for("zarvex_gateway"), L::Info);
        }
    }
    EXPECT_EQ(log_filter_from(std::nullopt).level_for("zarvex_gateway::handlers"), L::Info);
}

TEST(LogFields, QuotesValuesThatNeedIt) {
    EXPECT_EQ(format_log_fields({}), "");
    EXPECT_EQ(format_log_fields({{"version", 7}, {"ok", true}, {"ratio", 0.5}, {"model", "gpt-4o"}}),
              " version=7 ok=true ratio=0.5 model=gpt-4o");
    EXPECT_EQ(format_log_fields({{"error", "connection refused"}, {"empty", ""}, {"q", "a\"b"}, {"nl", "x\ny"}}),
              R"( error="connection refused" empty="" q="a\"b" nl="x\ny")");
    EXPECT_EQ(format_log_fields({{"error", CoreError::store("redis down")}}), R"( error="store error: redis down")");
    EXPECT_EQ(format_log_fields({{"addrs", "0.0.0.0:4001, 127.0.0.1:4002"}}), R"( addrs="0.0.0.0:4001, 127.0.0.1:4002")");
}

TEST(Logging, WritesTargetLevelMessageAndFields) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    init_logging(*parse_log_filter("warn,zarvex_gateway::cache=debug"), sink);
    // The test sink gets a pattern without the time stamp so lines can be compared whole.
    sink->set_pattern("%l %n: %v");

    log_warn("zarvex_gateway::handlers", "redis unavailable; rate limits fail open", {{"error", "timed out"}});
    log_info("zarvex_gateway::handlers", "filtered out");
    log_debug("zarvex_gateway::cache", "cache lookup", {{"hit", false}});
    log_trace("zarvex_gateway::cache", "filtered out too");
    logger("zarvex_control::open_mode")->error("refused {}", "0.0.0.0:4001");
    EXPECT_EQ(out.str(),
              "warning zarvex_gateway::handlers: redis unavailable; rate limits fail open error=\"timed out\"\n"
              "debug zarvex_gateway::cache: cache lookup hit=false\n"
              "error zarvex_control::open_mode: refused 0.0.0.0:4001\n");

    // Set-up again with another filter re-levels loggers that already exist.
    out.str("");
    init_logging(*parse_log_filter("error"), sink);
    log_warn("zarvex_gateway::handlers", "now filtered");
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(logger("zarvex_gateway::handlers"), logger("zarvex_gateway::handlers"));
    EXPECT_EQ(logger("zarvex_gateway::handlers")->name(), "zarvex_gateway::handlers");
}

TEST(Logging, ConsoleLineFormat) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_formatter(make_log_formatter());
    init_logging(*parse_log_filter("trace"), sink);
    log_warn("zarvex_gateway::handlers", "upstream failed", {{"status", 502}});
    log_info("zarvex_gateway", "zarvex-gateway listening");
    log_error("zarvex_control", "boom");
    std::istringstream lines(out.str());
    const char* tails[] = {"  WARN zarvex_gateway::handlers: upstream failed status=502",
                           "  INFO zarvex_gateway: zarvex-gateway listening", " ERROR zarvex_control: boom"};
    for (const char* tail : tails) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        // 2026-01-02T03:04:05.123456Z then the level padded to five characters.
        ASSERT_GT(line.size(), 27u) << line;
        EXPECT_EQ(line[4], '-');
        EXPECT_EQ(line[10], 'T');
        EXPECT_EQ(line[19], '.');
        EXPECT_EQ(line[26], 'Z');
        EXPECT_EQ(line.substr(27), tail);
    }
}
