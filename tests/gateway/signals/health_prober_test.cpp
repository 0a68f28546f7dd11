// The active health prober: probe requests per kind, the jitter, and rounds against
// providers scripted as real HTTP servers, with the thresholds, the 429 back-off and the
// switch-off applied over successive passes (the pauses between passes are left out).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "core/config/base_url.hpp"
#include "gateway/signals/health_prober.hpp"
#include "signals_harness.hpp"
#include "support/log_capture.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::signals;
namespace {

using namespace signals_test;
using test::awaitable;
using core::config::ProviderKind;

// The jitter sleep of passes in these tests: none.
JitterSleep no_jitter() {
    // Returns a sleep that finishes immediately, so a pass goes straight to its probes and the
    // tests do not spend up to 2 s per provider on jitter.
    return [](std::chrono::milliseconds) -> awaitable<void> { co_return; };
}

// A provider whose status the test sets, optionally answering late.
struct ScriptedStatus {
    // The handler takes its own copies of the two shared pointers, so it does not depend on this
    // object's address. They are declared before the server because members are built in
    // declaration order and the server's handler copies them.
    explicit ScriptedStatus(asio::io_context& io)
        : status(std::make_shared<std::atomic<unsigned>>(200)),
          delay(std::make_shared<std::atomic<int>>(0)),
          server(io, [status = status, delay = delay](const test::Request&) -> awaitable<test::Reply> {
              // The delay is read before the wait and the status after it, so a status changed
              // during the wait is the one sent.
              if (int ms = delay->load(); ms > 0) co_await test::sleep_for(std::chrono::milliseconds(ms));
              co_return test::text_reply(status->load(), "x");
          }) {}
    std::shared_ptr<std::atomic<unsigned>> status;
    std::shared_ptr<std::atomic<int>> delay;
    test::HttpServer server;
};

// Runs one pass to its end and returns the pause the prober would make next, without making it.
// The caller owns was_enabled and must hand the same variable to successive passes, since a pass
// uses it to notice that probing was switched off.
std::chrono::milliseconds pass(Harness& h, bool& was_enabled, JitterSleep sleep = no_jitter()) {
    std::chrono::milliseconds pause{};
    test::run(h.io, [&]() -> awaitable<void> {
        pause = co_await run_probe_pass(state::health_prober_handles(h.state), was_enabled, sleep);
    });
    return pause;
}

// The name is fixed to "p", which the warning text checked below relies on. Leaving the key out
// means a provider without credentials, not one with an empty key.
core::config::ProviderConfig provider(ProviderKind kind, std::string api_base, std::optional<std::string> key = {}) {
    core::config::ProviderConfig p;
    p.name = "p";
    p.kind = kind;
    p.api_base = std::move(api_base);
    p.api_key = std::move(key);
    return p;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(HealthProbeRequest, LivenessProbeCarriesTheKindsKeyHeader) {
    struct Case {
        ProviderKind kind;
        Headers headers;
    };
    // The first four kinds have a key configured and still send no key header on a custom path.
    // The others send it in the form their API expects, so a single rule for all kinds would fail
    // here.
    const Case cases[] = {
        {ProviderKind::openai, {}},
        {ProviderKind::openai_compatible, {}},
        {ProviderKind::tei, {}},
        {ProviderKind::anthropic, {}},
        {ProviderKind::gemini_native, {{"x-goog-api-key", "k1"}}},
        {ProviderKind::gemini_interactions, {{"x-goog-api-key", "k1"}}},
        {ProviderKind::azure_openai, {{"api-key", "k1"}}},
        {ProviderKind::openrouter, {{"authorization", "Bearer k1"}}},
        {ProviderKind::mistral, {{"authorization", "Bearer k1"}}},
        {ProviderKind::falcon, {{"authorization", "Bearer k1"}}},
    };
    for (const auto& c : cases) {
        // The path is added to the whole base, so a version segment already in it is kept: /v1
        // plus /health/live.
        const ProbeRequest r = build_probe_request(provider(c.kind, "https://h.example/v1", "k1"), "/health/live");
        EXPECT_EQ(r.url, "https://h.example/v1/health/live") << core::config::provider_kind_name(c.kind);
        EXPECT_EQ(r.headers, c.headers) << core::config::provider_kind_name(c.kind);
        EXPECT_EQ(r.source, HealthEventSource::probe);
        EXPECT_FALSE(r.body);
    }
    // The path "/" asks the kind's own listing; anthropic's carries its version header.
    EXPECT_EQ(build_probe_request(provider(ProviderKind::anthropic, "https://a.example", "k1"), "/").headers,
              (Headers{{"anthropic-version", "2023-06-01"}}));
    // Without a key no key header.
    const ProbeRequest bare = build_probe_request(provider(ProviderKind::mistral, "https://h.example//"), "/");
    EXPECT_TRUE(bare.headers.empty());
    // The expected URL comes from the shared endpoint function, given the base without its
    // slashes. That ties the prober to the function's choice without repeating the kind's listing
    // path here.
    EXPECT_EQ(bare.url, core::config::provider_probe_endpoint(ProviderKind::mistral, "https://h.example", "/").url);
    for (const char* base : {"https://h.example/", "https://h.example//"})
        EXPECT_EQ(build_probe_request(provider(ProviderKind::openai, base), "/x").url, "https://h.example/x") << base;
}

TEST(HealthProbeRequest, LlmCallProbeAsksForOneToken) {
    auto p = provider(ProviderKind::anthropic, "https://api.anthropic.example/", "sk-a");
    // The flag alone is not enough: a probe by model call also needs a model name and, for this
    // kind, a key.
    p.also_track_via_llm_call = true;
    p.llm_probe_model = "m";
    // The configured path plays no part in a model call; the kind decides the endpoint. The slash
    // at the end of the base must not be doubled in front of v1.
    const ProbeRequest r = build_probe_request(p, "/ignored");
    EXPECT_EQ(r.url, "https://api.anthropic.example/v1/messages");
    // The key is sent here, although the liveness probe for the same kind leaves it out, because a
    // model call is not served without one.
    EXPECT_EQ(r.headers, (Headers{{"x-api-key", "sk-a"}, {"anthropic-version", "2023-06-01"}}));
    // This is a text comparison, so the order of the JSON keys counts too. One output token keeps
    // the cost of each probe small.
    EXPECT_EQ(r.body, R"({"model":"m","messages":[{"role":"user","content":"ping"}],"max_tokens":1})");
    EXPECT_EQ(r.source, HealthEventSource::llm_call);

    struct Case {
        ProviderKind kind;
        const char* path;
        Headers headers;
    };
    // The first four kinds get the path without a version segment and the last two get /v1 in
    // front. The key header also differs from the liveness probe: openai and gemini_native use a
    // bearer token here.
    const Case cases[] = {
        {ProviderKind::openrouter, "/chat/completions", {{"authorization", "Bearer k"}}},
        {ProviderKind::azure_openai, "/chat/completions", {{"api-key", "k"}}},
        {ProviderKind::bedrock, "/chat/completions", {{"authorization", "Bearer k"}}},
        {ProviderKind::vertex, "/chat/completions", {{"authorization", "Bearer k"}}},
        {ProviderKind::openai, "/v1/chat/completions", {{"authorization", "Bearer k"}}},
        {ProviderKind::gemini_native, "/v1/chat/completions", {{"authorization", "Bearer k"}}},
    };
    for (const auto& c : cases) {
        auto q = provider(c.kind, "http://b", "k");
        q.also_track_via_llm_call = true;
        q.llm_probe_model = "m";
        const ProbeRequest got = build_probe_request(q, "/");
        EXPECT_EQ(got.url, std::string("http://b") + c.path) << core::config::provider_kind_name(c.kind);
        EXPECT_EQ(got.headers, c.headers) << core::config::provider_kind_name(c.kind);
    }
    // Ollama needs no key for the call.
    auto ollama = provider(ProviderKind::ollama, "http://o");
    ollama.also_track_via_llm_call = true;
    ollama.llm_probe_model = "llama";
    const ProbeRequest o = build_probe_request(ollama, "/");
    EXPECT_EQ(o.url, "http://o/v1/chat/completions");
    EXPECT_TRUE(o.headers.empty());
    EXPECT_EQ(o.source, HealthEventSource::llm_call);
}

TEST(HealthProbeRequest, LlmCallWithoutModelOrKeyFallsBackWithAWarning) {
    test::LogCapture logs;
    // Each provider lacks exactly one requirement, the model here and the key in the next one, so
    // each check is exercised by itself.
    auto no_model = provider(ProviderKind::anthropic, "http://a", "k");
    no_model.also_track_via_llm_call = true;
    auto no_key = provider(ProviderKind::openai, "http://b");
    no_key.also_track_via_llm_call = true;
    no_key.llm_probe_model = "m";
    // Either gap leads back to the liveness probe, which the source and the missing body show.
    // Probing goes on instead of stopping over an incomplete setting.
    for (const auto& p : {no_model, no_key}) {
        const ProbeRequest r = build_probe_request(p, "/");
        EXPECT_EQ(r.source, HealthEventSource::probe);
        EXPECT_FALSE(r.body);
    }
    std::size_t warnings = 0;
    for (const auto& line : logs.lines())
        if (line.find("zarvex_gateway::health|warning|also_track_via_llm_call is set but llm_probe_model or required api "
                      "key is missing; falling back to the free liveness probe provider=p") == 0)
            ++warnings;
    // One warning per built request: the second provider's warning is not suppressed although both
    // carry the name "p" and produce the same text.
    EXPECT_EQ(warnings, 2u);
}

TEST(HealthProbeJitter, FixedOffsetPerProviderInAQuarterOfTheInterval) {
    // A quarter of 10000 is 2500, which is capped at 2000. A quarter of 1000 is 250 and stays,
    // while 60000 gives 15000 and is capped again.
    EXPECT_EQ(jitter_window_ms(10000), 2000u);
    EXPECT_EQ(jitter_window_ms(1000), 250u);
    EXPECT_EQ(jitter_window_ms(60000), 2000u);
    // The offset depends on nothing but the name and the window, so a provider keeps its place in
    // each round. The values fit a hash that multiplies by 31 and adds each byte: "abc" gives
    // 96354, which leaves 354 modulo 2000 and, further down, 104 modulo 250.
    EXPECT_EQ(probe_jitter_ms("abc", 2000), 354u);
    EXPECT_EQ(probe_jitter_ms("openai", 2000), 1826u);
    EXPECT_EQ(probe_jitter_ms("abc", 250), 104u);
    EXPECT_EQ(probe_jitter_ms("", 250), 0u);
    // Long names wrap around without fault.
    EXPECT_LT(probe_jitter_ms(std::string(10000, '\xff'), 2000), 2000u);
}

TEST(HealthProbeEvents, EachResultClassBecomesItsEvent) {
    struct Case {
        balancer::ProbeClass cls;
        std::optional<std::uint16_t> status;
        bool timed_out;
        HealthOutcome outcome;
        std::optional<std::string> kind;
    };
    // A failure is split in order: timed out gives timeout, otherwise a status gives
    // upstream_error and no status gives connect_error. The first case shows that a 404 counted as
    // Ok keeps its status but gets no error kind.
    const Case cases[] = {
        {balancer::ProbeClass::Ok, 404, false, HealthOutcome::ok, std::nullopt},
        {balancer::ProbeClass::RateLimited, 429, false, HealthOutcome::error, "rate_limited"},
        {balancer::ProbeClass::Failure, std::nullopt, true, HealthOutcome::timeout, "timeout"},
        {balancer::ProbeClass::Failure, 503, false, HealthOutcome::error, "upstream_error"},
        {balancer::ProbeClass::Failure, std::nullopt, false, HealthOutcome::error, "connect_error"},
    };
    for (const auto& c : cases) {
        ProbeResult r;
        r.provider = "p";
        r.cls = c.cls;
        r.status = c.status;
        r.timed_out = c.timed_out;
        r.latency_ms = 12;
        r.source = HealthEventSource::llm_call;
        const HealthEvent e = classify_probe_outcome(r);
        // The provider's name fills both the target and the provider field, while source, status
        // and latency pass through unchanged.
        EXPECT_EQ(e, (HealthEvent{"p", "p", HealthEventSource::llm_call, c.outcome, c.status, 12, c.kind}));
    }
}

TEST(HealthProber, ThresholdsMarkDownAndBackAcrossRounds) {
    Harness h("");
    ScriptedStatus up(h.io);
    // Interval, timeout and concurrency are all 0 on purpose. A concurrency of 0 taken literally
    // would give no permits, and no probe could ever run.
    h.reconfigure("[health]\nenabled = true\ninterval_secs = 0\ntimeout_secs = 0\nprobe_concurrency = 0\n"
                  "consecutive_failure_threshold = 3\nrecovery_success_threshold = 2\n" +
                      provider_entry("p", up.server.url("/api/")),
                  2);
    auto& health = *h.state.health_state;
    // Starts false, as no earlier pass has run, and is then carried through all the passes below.
    bool was_enabled = false;
    // 401, 404 and 400 are alive.
    for (unsigned status : {401u, 404u, 400u, 200u}) {
        *up.status = status;
        EXPECT_EQ(pass(h, was_enabled), std::chrono::milliseconds(1000)) << "interval_secs 0 pauses 1 s";
        EXPECT_TRUE(health.lookup_provider_health("p")) << status;
    }
    // Taking the events also empties the store, so the count after the next four passes starts
    // from zero again.
    auto events = h.take_events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].outcome, HealthOutcome::ok);
    EXPECT_EQ(events[0].status_code, 401);
    EXPECT_EQ(events[0].error_kind, std::nullopt);
    EXPECT_EQ(up.server.requests()[0].target(), "/api/v1/models") << "path \"/\" probes the kind's listing";

    *up.status = 503;
    pass(h, was_enabled);
    pass(h, was_enabled);
    EXPECT_TRUE(health.lookup_provider_health("p")) << "two failures stay under the threshold";
    // The third failure in a row reaches the threshold of 3, so the provider goes down on this
    // pass and not before.
    pass(h, was_enabled);
    EXPECT_FALSE(health.lookup_provider_health("p"));
    EXPECT_EQ(h.counter(metrics::Counter::health_down_total), 1u);
    pass(h, was_enabled);
    EXPECT_EQ(h.counter(metrics::Counter::health_down_total), 1u) << "counted once per transition";
    events = h.take_events();
    ASSERT_EQ(events.size(), 4u);
    // The measured latency varies from run to run, so the event's own value is put into the
    // expected record and the other fields are compared exactly.
    EXPECT_EQ(events[0], (HealthEvent{"p", "p", HealthEventSource::probe, HealthOutcome::error, 503,
                                      events[0].latency_ms, std::string("upstream_error")}));

    *up.status = 200;
    pass(h, was_enabled);
    EXPECT_FALSE(health.lookup_provider_health("p")) << "one success is under the recovery threshold";
    // Recovery has its own threshold, and this second success in a row meets it.
    pass(h, was_enabled);
    EXPECT_TRUE(health.lookup_provider_health("p"));
    EXPECT_EQ(h.counter(metrics::Counter::health_recovered_total), 1u);
}

TEST(HealthProber, TimeoutsAndRefusedConnectionsFail) {
    Harness h("");
    ScriptedStatus late(h.io);
    *late.delay = 1500;
    // The late server answers after 1500 ms against a limit of 1 s, and the other address is
    // expected to refuse. This gives one failure of each kind without a status.
    h.reconfigure("[health]\nenabled = true\ntimeout_secs = 0\nconsecutive_failure_threshold = 0\n" +
                      provider_entry("late", late.server.url("")) + provider_entry("gone", "http://127.0.0.1:1"),
                  2);
    bool was_enabled = false;
    pass(h, was_enabled);
    auto events = h.take_events();
    ASSERT_EQ(events.size(), 2u);
    std::map<std::string, HealthEvent> by_provider;
    // The two probes overlap and may finish in either order, so the events are looked up by
    // provider and not by position.
    for (auto& e : events) by_provider[e.provider] = e;
    EXPECT_EQ(by_provider["late"].outcome, HealthOutcome::timeout) << "no head within 1 s (timeout_secs 0)";
    EXPECT_EQ(by_provider["late"].error_kind, "timeout");
    EXPECT_EQ(by_provider["late"].status_code, std::nullopt);
    // The bound sits a little under the 1 s limit to allow for timer rounding, and still rules out
    // a latency left at 0.
    EXPECT_GE(by_provider["late"].latency_ms, 900u);
    EXPECT_EQ(by_provider["gone"].outcome, HealthOutcome::error);
    EXPECT_EQ(by_provider["gone"].error_kind, "connect_error");
    EXPECT_FALSE(h.state.health_state->lookup_provider_health("late")) << "a threshold of 0 acts as 1";
    EXPECT_FALSE(h.state.health_state->lookup_provider_health("gone"));
    EXPECT_EQ(h.counter(metrics::Counter::health_down_total), 2u);
}

TEST(HealthProber, RateLimitedProviderSitsOutGrowingRoundsAndStaysUp) {
    Harness h("");
    ScriptedStatus limited(h.io);
    *limited.status = 429;
    // With a threshold of 1 a single counted failure would mark the provider down, so its staying
    // up proves that a 429 is not treated as one.
    h.reconfigure("[health]\nenabled = true\nconsecutive_failure_threshold = 1\n" +
                      provider_entry("p", limited.server.url("")),
                  2);
    bool was_enabled = false;
    std::string seen;  // one letter per pass: P probed, - left out
    for (int i = 0; i < 16; ++i) {
        // Nothing tells the test directly that a provider was left out, so it compares the
        // server's request count around the pass.
        const std::size_t before = limited.server.requests().size();
        pass(h, was_enabled);
        seen += limited.server.requests().size() > before ? 'P' : '-';
    }
    // Probes fall on passes 0, 2, 5 and 10, counted from zero, with 1, 2 and 4 passes left out
    // between them. The 16 passes end inside the fourth wait, after 5 of its 8 rounds.
    EXPECT_EQ(seen, "P-P--P----P-----") << "left out for 1, 2, 4, then 8 rounds";
    EXPECT_TRUE(h.state.health_state->lookup_provider_health("p"));
    EXPECT_EQ(h.counter(metrics::Counter::health_down_total), 0u);
    const auto events = h.take_events();
    // One event per P in the string: a round that leaves the provider out publishes nothing.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].error_kind, "rate_limited");
    EXPECT_EQ(events[0].status_code, 429);
}

TEST(HealthProber, SwitchingOffClearsHealthAndProbesNothing) {
    Harness h("");
    ScriptedStatus down(h.io);
    *down.status = 500;
    const std::string providers = provider_entry("p", down.server.url(""));
    h.reconfigure("[health]\nenabled = true\nconsecutive_failure_threshold = 1\n" + providers, 2);
    bool was_enabled = false;
    pass(h, was_enabled);
    EXPECT_FALSE(h.state.health_state->lookup_provider_health("p"));
    // The provider stays configured and its server still fails, so only the switch-off can bring
    // it back up.
    h.reconfigure("[health]\nenabled = false\ninterval_secs = 7\n" + providers, 3);
    // A disabled pass still returns the configured interval, so the loop keeps running and can
    // notice when probing is switched on again.
    EXPECT_EQ(pass(h, was_enabled), std::chrono::milliseconds(7000));
    // Old failures are wiped on the change from enabled to disabled. Without that, a provider
    // marked down would stay down for good, with no probe left to clear it.
    EXPECT_TRUE(h.state.health_state->lookup_provider_health("p"));
    EXPECT_FALSE(was_enabled);
    EXPECT_EQ(down.server.requests().size(), 1u);
    // An empty provider table: no probe, no event.
    h.reconfigure("[health]\nenabled = true\n", 4);
    pass(h, was_enabled);
    // The events were not taken earlier in this test, so this count covers all three passes.
    EXPECT_EQ(h.take_events().size(), 1u) << "only the first pass's event";
}

TEST(HealthProber, JitterIsSleptBeforeAPermitIsTaken) {
    // One permit, two providers: both wait out their jitter at the same time; neither
    // holds the permit while it waits.
    Harness h("");
    ScriptedStatus a(h.io);
    ScriptedStatus b(h.io);
    // The names are chosen for their known offsets in a 2000 ms window, 354 for "abc" and 1826 for
    // "openai".
    h.reconfigure("[health]\nenabled = true\nprobe_concurrency = 1\n" + provider_entry("abc", a.server.url("")) +
                      provider_entry("openai", b.server.url("")),
                  2);
    auto sleeping = std::make_shared<int>(0);
    auto most = std::make_shared<int>(0);
    auto waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
    // Records the requested wait but sleeps a fixed 300 ms, so the two waits overlap whatever
    // their offsets are. If a permit were taken first, the second provider could not begin its
    // wait until the first had finished, and the highest count would be 1.
    JitterSleep watch = [sleeping, most, waits](std::chrono::milliseconds d) -> awaitable<void> {
        waits->push_back(d);
        *most = std::max(*most, ++*sleeping);
        co_await test::sleep_for(std::chrono::milliseconds(300));
        --*sleeping;
    };
    bool was_enabled = false;
    pass(h, was_enabled, watch);
    EXPECT_EQ(*most, 2);
    // The order in which the two probes ask for their sleep is not part of the contract, so the
    // waits are sorted before comparing.
    std::sort(waits->begin(), waits->end());
    EXPECT_EQ(*waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(354),
                                                              std::chrono::milliseconds(1826)}))
        << "interval 10 s: a 2000 ms window";
    // The single permit is handed on after use: both providers are probed within the one pass.
    EXPECT_EQ(h.take_events().size(), 2u);
}

TEST(HealthProber, TaskStartsDisabledAndEndsAtTheStop) {
    Harness h("");
    ScriptedStatus up(h.io);
    h.reconfigure("[health]\nenabled = true\ninterval_secs = 1\n" + provider_entry("p", up.server.url("")), 2);
    // Passed by address, so it has to stay alive for as long as the task may look at it.
    net::StopSignal stop;
    start_health_prober(state::health_prober_handles(h.state), h.io.get_executor(), &stop);
    // A context that has stopped, for instance by running out of work, returns from run_for at
    // once until it is restarted.
    h.io.restart();
    // 800 ms leaves time for the first probe, whose jitter window is 250 ms at this interval, and
    // ends before the 1 s pause is over.
    h.io.run_for(std::chrono::milliseconds(800));
    EXPECT_EQ(up.server.requests().size(), 1u) << "the first round starts at once";
    stop.request();
    // Longer than the 1 s interval, so a task that ignored the stop would have sent its second
    // probe by now.
    h.io.run_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(up.server.requests().size(), 1u) << "no round after the stop";
}

}  // namespace
}  // namespace zarvex::gateway
