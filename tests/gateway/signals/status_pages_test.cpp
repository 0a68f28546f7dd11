// Provider status pages: the document reader, the indicator's classification, and sweeps
// against status pages scripted as real HTTP servers.

#include <gtest/gtest.h>

#include "gateway/signals/status_pages.hpp"
#include "signals_harness.hpp"
#include "support/log_capture.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::signals;
namespace {

using namespace signals_test;
using test::awaitable;

// Each row pairs a body with the indicator it must give, or with a refusal. A status object may
// lack the indicator and extra fields are ignored, but a missing status, a null or non-string
// indicator, a repeated key, or text after the closing brace is refused. Arrays stand in for
// objects by position: [["maintenance"]] is a status whose first field is the indicator, while a
// second element at the top level is refused.
TEST(StatusPageDocument, ReadsTheIndicatorOrRefuses) {
    struct Case {
        const char* body;
        std::optional<std::string> indicator;  // none: refused
    };
    const Case cases[] = {
        {R"({"status":{"indicator":"none","description":"All Systems Operational"}})", "none"},
        {R"({"page":{"id":"x"},"components":[1,2],"status":{"indicator":"minor","x":null}})", "minor"},
        {R"({"status":{}})", ""},
        {R"(  {"status":{"indicator":"major"}}  )", "major"},
        {R"([{"indicator":"critical"}])", "critical"},
        {R"([["maintenance"]])", "maintenance"},
        {R"({"status":[]})", ""},
        {R"({})", std::nullopt},
        {R"({"status":{"indicator":null}})", std::nullopt},
        {R"({"status":{"indicator":3}})", std::nullopt},
        {R"({"status":{"indicator":{"a":1}}})", std::nullopt},
        {R"({"status":{"indicator":"none"}}x)", std::nullopt},
        {R"({"status":{"indicator":"a","indicator":"b"}})", std::nullopt},
        {R"({"status":{"indicator":"a"},"status":{"indicator":"b"}})", std::nullopt},
        {R"({"status":"none"})", std::nullopt},
        {R"([])", std::nullopt},
        {R"([{"indicator":"a"},2])", std::nullopt},
        {"", std::nullopt},
        {"<html>down</html>", std::nullopt},
        {R"({"status":{"indicator":"none")", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto doc = parse_status_json(c.body);
        // This has to be an ASSERT: once both sides agree, a parsed document implies that
        // c.indicator holds a value, which makes the dereference below valid. The error is read
        // only when parsing failed.
        ASSERT_EQ(doc.ok(), c.indicator.has_value()) << c.body << (doc ? "" : " -> " + doc.error().display());
        if (doc) {
            EXPECT_EQ(doc->status.indicator, *c.indicator) << c.body;
        }
    }
}

TEST(StatusPageDocument, IndicatorIsTrimmedAndLowerCased) {
    EXPECT_EQ(normalize_status_indicator("  None \t"), "none");
    EXPECT_EQ(normalize_status_indicator("Major"), "major");
    // The bytes are U+00A0 and U+3000 in UTF-8, so trimming has to work on code points, not on
    // ASCII spaces. The literal is split after \xA0 because a hex escape takes as many hex digits
    // as follow, and the C of CRITICAL is one.
    EXPECT_EQ(normalize_status_indicator("\xC2\xA0" "CRITICAL\xE3\x80\x80"), "critical") << "Unicode white space";
    // Lower-casing goes beyond ASCII too: Ä and Ω both change.
    EXPECT_EQ(normalize_status_indicator("ÄRGER Ω"), "ärger ω");
    EXPECT_TRUE(is_operational(normalize_status_indicator("")));
    EXPECT_TRUE(is_operational(normalize_status_indicator(" NONE ")));
    EXPECT_FALSE(is_operational(normalize_status_indicator("minor")));
}

// Answers each request with the same status and body. The captures are copies, but they live in
// the closure and not in the coroutine frame, so the handler must outlive any reply it is still
// producing.
test::HttpServer::Handler page(unsigned status, std::string body) {
    return [status, body](const test::Request&) -> awaitable<test::Reply> { co_return test::text_reply(status, body); };
}

TEST(StatusPagePoller, SweepPublishesSuccessfulPollsAndSkipsTheRest) {
    test::LogCapture logs;
    // The harness starts without providers because the servers need its io context, and the
    // provider entries need the URLs of servers that already exist. The real configuration follows
    // through reconfigure.
    Harness h("");
    test::HttpServer fine(h.io, page(200, R"({"status":{"indicator":" None "}})"));
    test::HttpServer major(h.io, page(200, R"({"page":{},"status":{"indicator":"Major","description":"x"}})"));
    test::HttpServer failing(h.io, page(503, "busy"));
    test::HttpServer empty(h.io, page(200, "{}"));
    test::HttpServer stray(h.io, page(200, R"({"status":{"indicator":"none"}}x)"));
    // Seven providers cover the outcomes of a poll: two usable pages, an error status, two bodies
    // the reader refuses, a port where nothing is expected to listen, and one provider with no
    // status page at all.
    h.reconfigure(provider_entry("fine", "http://api.fine.example", "status_page_url = \"" + fine.url("/api/v2/status.json") + "\"\n") +
                      provider_entry("major", "http://m", "status_page_url = \"" + major.url("/s") + "\"\n") +
                      provider_entry("failing", "http://f", "status_page_url = \"" + failing.url("/s") + "\"\n") +
                      provider_entry("empty", "http://e", "status_page_url = \"" + empty.url("/s") + "\"\n") +
                      provider_entry("stray", "http://s", "status_page_url = \"" + stray.url("/s") + "\"\n") +
                      provider_entry("unreachable", "http://u", "status_page_url = \"http://127.0.0.1:1/s\"\n") +
                      provider_entry("unpolled", "http://n"),
                  2);
    auto client = net::HttpClient::create({});
    ASSERT_TRUE(client);
    test::run(h.io, [&]() -> awaitable<void> {
        co_await run_status_page_sweep(state::status_page_handles(h.state), *client, std::chrono::milliseconds(10000));
    });
    auto events = h.take_events();
    // Only "fine" and "major" give an event. A failed poll says nothing about the provider's
    // health, so it must not be published as an error.
    ASSERT_EQ(events.size(), 2u) << logs.text();
    // Sorting by provider makes the indexes below independent of the order in which the polls
    // finish.
    std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.provider < b.provider; });
    // The latency is measured, so the expected event borrows it from the actual one and the
    // comparison covers the other fields. The page's " None " counts as ok only after
    // normalization.
    EXPECT_EQ(events[0], (HealthEvent{"fine", "fine", HealthEventSource::status_page, HealthOutcome::ok, std::nullopt,
                                      events[0].latency_ms, std::nullopt}));
    EXPECT_EQ(events[1], (HealthEvent{"major", "major", HealthEventSource::status_page, HealthOutcome::error,
                                      std::nullopt, events[1].latency_ms, std::string("major")}));
    // The counter covers pages that report trouble, here "major"; the four failed polls leave it
    // alone.
    EXPECT_EQ(h.counter(metrics::Counter::status_page_degraded_total), 1u);
    ASSERT_EQ(fine.requests().size(), 1u);
    EXPECT_EQ(fine.requests()[0].target(), "/api/v2/status.json");
    EXPECT_EQ(fine.requests()[0].method(), test::http::verb::get);
    // Captured lines read target|level|message. The checks for the failed parses and the failed
    // request stop at "err=", so the wording of the error stays free.
    const std::string target = "zarvex_gateway::status_page|warning|";
    EXPECT_TRUE(logs.contains(target + "status-page returned non-2xx; skipping provider=failing status=503")) << logs.text();
    EXPECT_TRUE(logs.contains(target + "status-page json parse failed; skipping provider=empty err=")) << logs.text();
    EXPECT_TRUE(logs.contains(target + "status-page json parse failed; skipping provider=stray err=")) << logs.text();
    EXPECT_TRUE(logs.contains(target + "status-page request failed; skipping provider=unreachable err=")) << logs.text();

    // A provider removed by a snapshot is not polled from the next sweep on.
    h.reconfigure(provider_entry("major", "http://m", "status_page_url = \"" + major.url("/s") + "\"\n"), 3);
    // The handles are taken from the state again, and the sweep follows the providers of the new
    // snapshot: "fine" stays at one request while "major" gets its second.
    test::run(h.io, [&]() -> awaitable<void> {
        co_await run_status_page_sweep(state::status_page_handles(h.state), *client, std::chrono::milliseconds(10000));
    });
    EXPECT_EQ(fine.requests().size(), 1u);
    EXPECT_EQ(major.requests().size(), 2u);
    EXPECT_EQ(h.counter(metrics::Counter::status_page_degraded_total), 2u) << "one count per degraded poll";
}

TEST(StatusPagePoller, NoStatusUrlAtStartMeansNoTaskEvenAfterASnapshot) {
    Harness h("");
    test::HttpServer fine(h.io, page(200, R"({"status":{"indicator":"none"}})"));
    // The configuration passed here decides whether a polling task starts at all. It names no
    // status page, so the URL that the next snapshot brings finds no task to use it.
    start_status_pages(parse_config(provider_entry("p", "http://p")), state::status_page_handles(h.state), h.io.get_executor(),
                       nullptr);
    h.reconfigure(provider_entry("p", "http://p", "status_page_url = \"" + fine.url("/s") + "\"\n"), 2);
    h.io.run_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fine.requests().empty());
}

TEST(StatusPagePoller, PollsAtOnceThenEverySecondForAZeroInterval) {
    Harness h("");
    test::HttpServer fine(h.io, page(200, R"({"status":{"indicator":"none"}})"));
    const std::string text = "[health]\nstatus_page_interval_secs = 0\n" +
                             provider_entry("p", "http://p", "status_page_url = \"" + fine.url("/s") + "\"\n");
    h.reconfigure(text, 2);
    net::StopSignal stop;
    // The same text goes to the state and to this call, since the handles supply the providers to
    // poll while the configuration supplies the decision to start and the interval.
    start_status_pages(parse_config(text), state::status_page_handles(h.state), h.io.get_executor(), &stop);
    // Polls fall at about 0 s and 1 s. The first window ends at 0.5 s with one request, the second
    // at 1.5 s with two. A third would be due near 2 s, well inside the last window, which ends at
    // 2.7 s.
    h.io.run_for(std::chrono::milliseconds(500));
    EXPECT_EQ(fine.requests().size(), 1u);
    h.io.run_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(fine.requests().size(), 2u);
    stop.request();
    h.io.run_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(fine.requests().size(), 2u) << "no poll after the stop";
    // One event per poll, so the stop added none either.
    EXPECT_EQ(h.take_events().size(), 2u);
}

}  // namespace
}  // namespace zarvex::gateway
