// Configuration -> runtime tables, and the state operations around them (snapshot
// application, node state), on real configuration text.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/config/loading.hpp"
#include "gateway/auth/key_digest.hpp"
#include "gateway/state/apply_snapshot.hpp"
#include "gateway/state/compile_runtime.hpp"
#include "gateway/state/config_watcher.hpp"
#include "gateway/state/gateway_state.hpp"
#include "gateway/state/node_state.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

using namespace zarvex::gateway;
using namespace zarvex::gateway::state;
using zarvex::test::ScopedEnv;
namespace config = zarvex::core::config;

namespace {

// The remaining fields of a provider entry. In TOML, key lines belong to the table opened last, so
// this text must follow its own [[providers]] header before another header begins.
constexpr const char* kP = "kind = \"openai\"\napi_base = \"https://api.openai.com\"\n";

// A parse error is recorded as a test failure and an empty configuration returned, so the caller
// runs on. ASSERT_TRUE cannot be used here because it returns without a value.
config::GatewayConfig parse(const std::string& text) {
    auto c = config::parse_config(text);
    EXPECT_TRUE(c) << (c ? "" : c.error().debug());
    return c ? *c : config::GatewayConfig{};
}

// Compiles a configuration and keeps the tracker and the telemetry store it was compiled with, so
// that a test can inspect them or compile again with the same ones. Members are initialized in the
// order of declaration, and rt must stay last because compiling it reads the other two.
struct Compiled {
    std::shared_ptr<routing::InFlightTracker> in_flight = std::make_shared<routing::InFlightTracker>();
    std::shared_ptr<signals::CacheTelemetryStore> kv = std::make_shared<signals::CacheTelemetryStore>(nullptr);
    runtime::CompiledRuntime rt;
    explicit Compiled(const config::GatewayConfig& c) : rt(compile_runtime(c, CompileContext{in_flight, kv})) {}
};

}  // namespace

TEST(CompileRuntime, EmptyConfigurationGivesEmptyTables) {
    // The pepper can come from the environment, so the variable is cleared to keep the machine's
    // own setting out of the result.
    ScopedEnv pepper("ZARVEX_KEY_PEPPER", nullptr);
    Compiled c(config::default_gateway_config());
    EXPECT_TRUE(c.rt.providers.empty());
    EXPECT_TRUE(c.rt.routes.empty());
    EXPECT_TRUE(c.rt.virtual_keys.empty());
    EXPECT_TRUE(c.rt.model_prices.empty());
    EXPECT_EQ(c.rt.key_pepper, "");
    EXPECT_EQ(c.rt.base_currency, "USD");
    // These handles exist even when nothing is configured.
    ASSERT_TRUE(c.rt.budgets && c.rt.rate_limits && c.rt.plugins && c.rt.guardrails && c.rt.prompt_templates);
}

TEST(CompileRuntime, ProvidersSlugsAndGroups) {
    // A std::string copy, because two string literals or pointers cannot be joined with +.
    const std::string p = kP;
    Compiled c(parse("[[providers]]\nname = \"Open AI\"\n" + p +            // slug open-ai
                     "[[providers]]\nname = \"dup\"\nslug = \"first\"\n" + p +  //
                     "[[providers]]\nname = \"dup\"\nslug = \"second\"\n" + p + // later one wins
                     "[[providers]]\nname = \"bad\"\nslug = \"Not A Slug\"\n" + p +
                     "[[provider_groups]]\nname = \"open-ai\"\nmembers = [{ provider = \"dup\" }]\n"  // taken by provider
                     "[[provider_groups]]\nname = \"Pool\"\nmembers = [{ provider = \"dup\" }]\n"
                     "[[provider_groups]]\nname = \"pool\"\nmembers = [{ provider = \"bad\" }]\n"  // same slug, later
                     "[[provider_groups]]\nname = \"empty\"\nmembers = []\n"));
    // Four entries give three providers, since the second "dup" replaces the first.
    EXPECT_EQ(c.rt.providers.size(), 3u);
    EXPECT_EQ(c.rt.providers.at("dup").slug, "second");
    EXPECT_EQ(c.rt.provider_slugs.at("open-ai"), "Open AI");
    EXPECT_EQ(c.rt.provider_slugs.at("second"), "dup");
    // The replaced entry takes its slug with it; otherwise "first" would still lead to a provider
    // with different settings.
    EXPECT_EQ(c.rt.provider_slugs.count("first"), 0u);
    // An invalid slug costs the provider its slug but not its place in the table by name.
    EXPECT_TRUE(c.rt.providers.count("bad"));
    EXPECT_EQ(c.rt.provider_slugs.size(), 2u);  // the invalid slug is not addressable
    // Providers and groups share one space of slugs, and the provider "Open AI" already holds
    // open-ai.
    EXPECT_EQ(c.rt.provider_groups.count("open-ai"), 0u);
    ASSERT_EQ(c.rt.provider_groups.count("pool"), 1u);
    // "Pool" and "pool" both give the slug pool. Among groups the first one wins, the reverse of
    // the rule for providers.
    EXPECT_EQ(c.rt.provider_groups.at("pool").name, "Pool");
    EXPECT_EQ(c.rt.provider_groups.count("empty"), 0u);
}

TEST(CompileRuntime, CaBundlesResolvedPerProvider) {
    const std::string p = kP;
    // An empty list on a provider is a setting of its own, not a missing one. The text is parsed
    // once, before either environment is set up, so the differing results below show that the
    // variable is read while compiling.
    const auto cfg = parse("[tls]\nca_bundles = [\"/tls.pem\"]\n[[providers]]\nname = \"own\"\nca_bundles = []\n" + p +
                           "[[providers]]\nname = \"plain\"\n" + p);
    {
        ScopedEnv env("ZARVEX_CA_BUNDLE", nullptr);
        Compiled c(cfg);
        EXPECT_EQ(c.rt.providers.at("own").ca_bundles, std::vector<std::string>{});
        // Without the variable, a provider that sets no list takes the one from [tls].
        EXPECT_EQ(c.rt.providers.at("plain").ca_bundles, std::vector<std::string>{"/tls.pem"});
    }
    ScopedEnv env("ZARVEX_CA_BUNDLE", "/env.pem");
    Compiled c(cfg);
    EXPECT_EQ(c.rt.providers.at("own").ca_bundles, std::vector<std::string>{});
    // The variable replaces the [tls] list but not a provider's own, so the order is provider,
    // environment, then [tls].
    EXPECT_EQ(c.rt.providers.at("plain").ca_bundles, std::vector<std::string>{"/env.pem"});
}

TEST(CompileRuntime, PricesInTheBaseCurrency) {
    // Currency codes are trimmed and upper-cased before they are compared, so " usd ", "Usd" and
    // "eur" all find their match.
    Compiled c(parse("[currency]\nbase = \" usd \"\nrates = { EUR = 1.25 }\n"
                     "[[model_prices]]\nmodel = \"eu\"\ninput_per_mtok = 2.0\noutput_per_mtok = 4.0\n"
                     "cached_input_per_mtok = 1.0\ncurrency = \"eur\"\n"
                     "[[model_prices]]\nmodel = \"us\"\ninput_per_mtok = 3.0\noutput_per_mtok = 5.0\ncurrency = \"Usd\"\n"
                     "[[model_prices]]\nmodel = \"gb\"\ninput_per_mtok = 1.0\noutput_per_mtok = 1.0\ncurrency = \"GBP\"\n"));
    EXPECT_EQ(c.rt.base_currency, "USD");
    const auto& eu = c.rt.model_prices.at("eu");
    // A rate is the worth of one foreign unit in the base currency, so prices are multiplied: 2.0
    // * 1.25 = 2.5, and likewise 4.0 becomes 5.0 and the cached 1.0 becomes 1.25.
    EXPECT_DOUBLE_EQ(eu.input_per_mtok, 2.5);
    EXPECT_DOUBLE_EQ(eu.output_per_mtok, 5.0);
    EXPECT_DOUBLE_EQ(eu.cached_input_per_mtok.value_or(0), 1.25);
    EXPECT_EQ(eu.currency, "USD");
    // The base currency needs no entry among the rates.
    EXPECT_DOUBLE_EQ(c.rt.model_prices.at("us").input_per_mtok, 3.0);
    // A cached price that was not given stays absent; a zero would make cached input free.
    EXPECT_FALSE(c.rt.model_prices.at("us").cached_input_per_mtok);
    EXPECT_EQ(c.rt.model_prices.count("gb"), 0u);  // no rate: unpriced
}

TEST(CompileRuntime, RoutesVariantsAndPredictorKeys) {
    const auto cfg = parse("[[routes]]\nmodel = \"m\"\nstrategy = \"weighted\"\n"
                           "targets = [{ provider = \"a\", weight = 3 }, { provider = \"ghost\", weight = 0 }]\n"
                           "[[routes.variants]]\nname = \"v\"\ntargets = [{ provider = \"a\" }]\n"
                           "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"later\" }]\n"
                           "[[routes]]\nmodel = \"n\"\ntargets = [{ provider = \"a\" }]\n");
    Compiled c(cfg);
    // Three entries name two models, and the later "m" replaces the earlier one as a whole,
    // variant included.
    ASSERT_EQ(c.rt.routes.size(), 2u);
    const auto& m = c.rt.routes.at("m");  // the later route with that model
    ASSERT_EQ(m.targets.size(), 1u);
    EXPECT_EQ(m.targets[0].provider, "later");
    ASSERT_TRUE(m.balancer);
    EXPECT_TRUE(m.guardrail_mask.empty());
    // Both routes named "m" and the variant registered their predictors.
    auto first = c.in_flight->latency_predictor_for_route("m::v", 99);
    // The count passed in matters only when the array does not exist yet. A size of 1 instead of
    // 99 shows that compiling created it under "m::v", with one slot for the variant's single
    // target.
    EXPECT_EQ(first->size(), 1u);
    // The first "m" had two targets and the one that won has one, yet the array keeps the size of
    // its first registration.
    EXPECT_EQ(c.in_flight->latency_predictor_for_route("m", 99)->size(), 2u);  // created by the first "m"

    // A recompile with more targets keeps the arrays it found.
    auto grown = cfg;
    // Index 2 is the third entry in the text, the route "n".
    grown.routes[2].targets.push_back(config::Target{"b", std::nullopt, 1});
    auto rt2 = compile_runtime(grown, CompileContext{c.in_flight, c.kv});
    // The route now has two targets but its array still has one slot, so code that indexes the
    // array by target must allow for targets beyond its end.
    EXPECT_EQ(c.in_flight->latency_predictor_for_route("n", 0)->size(), 1u);
    EXPECT_EQ(rt2.routes.at("n").targets.size(), 2u);
}

TEST(CompileRuntime, VirtualKeysByDigest) {
    ScopedEnv pepper("ZARVEX_KEY_PEPPER", "env-pepper");
    const std::string file_key = "[[virtual_keys]]\nkey = \"sk-one\"\nname = \"n\"\nmodels = [\"m\"]\ndisabled = true\n";
    {
        Compiled c(parse(file_key));
        EXPECT_EQ(c.rt.key_pepper, "env-pepper");
        const auto digest = auth::compute_key_digest("env-pepper", "sk-one");
        // Records are found by the digest of pepper and key, not by the key itself. The check
        // comes before at(), which throws when the entry is missing.
        ASSERT_EQ(c.rt.virtual_keys.count(digest), 1u);
        const auto& rec = c.rt.virtual_keys.at(digest);
        EXPECT_EQ(rec.key_hash, digest);
        EXPECT_EQ(rec.models, std::vector<std::string>{"m"});
        EXPECT_TRUE(rec.disabled);
        EXPECT_EQ(rec.id, "");
        EXPECT_FALSE(rec.access_policy);
    }
    // An empty pepper in the file wins over the environment; a database record with the
    // same digest replaces the file key.
    const auto digest = auth::compute_key_digest("", "sk-one");
    Compiled c(parse("[server]\nkey_pepper = \"\"\n" + file_key + "[[db_virtual_keys]]\nkey_hash = \"" + digest +
                     "\"\nid = \"db-1\"\n"));
    EXPECT_EQ(c.rt.key_pepper, "");
    // A single record shows that both entries met at the same digest. Had the file key been hashed
    // with the environment's pepper, there would be two.
    ASSERT_EQ(c.rt.virtual_keys.size(), 1u);
    EXPECT_EQ(c.rt.virtual_keys.at(digest).id, "db-1");
}

TEST(KeyDigest, PepperSeparatorKey) {
    // SHA-256 of the single byte 0x1F.
    EXPECT_EQ(auth::compute_key_digest("", ""), "ffe679bb831c95b67dc17819c63c5090d221aac6f4c7bf530f594ab43d21fa1e");
    // Both pairs join to "abc", so without the separator between pepper and key they would share a
    // digest.
    EXPECT_NE(auth::compute_key_digest("ab", "c"), auth::compute_key_digest("a", "bc"));
}

TEST(ApplySnapshot, SwapsTheRuntimeAndCountsTheReload) {
    // This context is never run, so work the state posts to it stays queued and cannot interfere
    // with the checks.
    boost::asio::io_context io;
    GatewayStateOptions options;
    options.background = io.get_executor();
    auto state = build_gateway_state(parse("[[routes]]\nmodel = \"old\"\ntargets = [{ provider = \"a\" }]\n"),
                                     std::nullopt, options);
    EXPECT_FALSE(state.managed);
    EXPECT_FALSE(state.budget_store);
    EXPECT_FALSE(state.engine_signals);
    const GatewayState copy = state;  // copies share every handle
    auto before = copy.current_runtime();

    apply_snapshot(state,
                   parse("[breaker]\nenabled = true\nfailure_threshold = 0\nopen_secs = 7\n"
                         "[[routes]]\nmodel = \"new\"\ntargets = [{ provider = \"a\" }]\n"),
                   42);
    // The snapshot went in through `state` and is read through `copy`, which works only if both
    // share the place where the current runtime is kept.
    auto after = copy.current_runtime();
    EXPECT_TRUE(before->routes.count("old"));  // a holder keeps its runtime
    EXPECT_FALSE(after->routes.count("old"));
    EXPECT_TRUE(after->routes.count("new"));
    EXPECT_EQ(copy.metrics->get(zarvex::gateway::metrics::Gauge::config_version), 42u);
    // Building the state does not count as a reload; only the applied snapshot does.
    EXPECT_EQ(copy.metrics->get(zarvex::gateway::metrics::Counter::config_reloads_total), 1u);
    // A threshold of 0 turns the breaker off even though the file enables it, and the stored
    // threshold is raised to 1. The new values reach the breaker that the copy already holds.
    EXPECT_FALSE(copy.circuit_breaker->enabled());
    EXPECT_EQ(copy.circuit_breaker->failure_threshold(), 1u);
    EXPECT_EQ(copy.circuit_breaker->open_secs(), 7u);
}

// A provider whose key variable is unset is called without that key: the start-up and every
// applied snapshot say so, once per provider, naming the variables.
TEST(ApplySnapshot, ProvidersWithUnsetKeyVariablesAreLogged) {
    ScopedEnv set("ZX_STATE_SET_KEY", "sk-set");
    ScopedEnv gone("ZX_STATE_GONE_KEY", nullptr);
    ScopedEnv pool("ZX_STATE_POOL_KEY", nullptr);
    const std::string providers = std::string("[[providers]]\nname = \"direct\"\n") + kP +
                                  "api_key_env = \"ZX_STATE_GONE_KEY\"\n"
                                  "[[providers]]\nname = \"present\"\n" + kP +
                                  "api_key_env = \"ZX_STATE_SET_KEY\"\n"
                                  "[[providers]]\nname = \"pooled\"\n" + kP +
                                  "api_keys = [{ env = \"ZX_STATE_POOL_KEY\" }, { key = \"sk-inline\" }, "
                                  "{ env = \"ZX_STATE_GONE_KEY\" }]\n";
    // Keeps only the warnings about unset keys, so that other lines logged meanwhile do not affect
    // the comparison.
    auto warnings = [](const zarvex::test::LogCapture& logs) {
        std::vector<std::string> out;
        for (const auto& l : logs.lines())
            if (l.find("provider api key variable is unset") != std::string::npos) out.push_back(l);
        return out;
    };
    boost::asio::io_context io;
    GatewayStateOptions options;
    options.background = io.get_executor();
    // Optional, because the state is built inside the block that captures the start-up log but is
    // still needed after it.
    std::optional<GatewayState> state;
    {
        zarvex::test::LogCapture logs;
        state.emplace(build_gateway_state(parse(providers), std::nullopt, options));
        // One line per provider, listing its unset variables in the order of the configuration.
        // The inline key of "pooled" has no variable and the one of "present" is set, so neither
        // appears.
        EXPECT_EQ(warnings(logs),
                  (std::vector<std::string>{
                      "zarvex_gateway::state|warning|provider api key variable is unset provider=direct "
                      "env=ZX_STATE_GONE_KEY",
                      "zarvex_gateway::state|warning|provider api key variable is unset provider=pooled "
                      "env=ZX_STATE_POOL_KEY,ZX_STATE_GONE_KEY",
                  }));
    }
    // With this variable set, "direct" has nothing left to report and "pooled" only one name, so
    // the environment is looked up again for each snapshot. Locals are destroyed in reverse order,
    // so this override is undone before `gone` restores the original value.
    ScopedEnv now_set("ZX_STATE_GONE_KEY", "sk-back");
    zarvex::test::LogCapture logs;
    apply_snapshot(*state, parse(providers), 2);
    EXPECT_EQ(warnings(logs),
              (std::vector<std::string>{"zarvex_gateway::state|warning|provider api key variable is unset "
                                        "provider=pooled env=ZX_STATE_POOL_KEY"}));
}

// The window is ten times the open time but at least 900 s: 90 gives exactly 900 and 91 gives 910.
// The last check uses the smallest input whose product no longer fits in 64 bits; wrapped, it
// would come to 4 and fall back to the 900 s minimum.
TEST(ApplySnapshot, BreakerPruneWindow) {
    struct Case {
        std::uint64_t open_secs;
        std::int64_t window;
    };
    const Case cases[] = {{0, 900}, {90, 900}, {91, 910}};
    for (const auto& c : cases) EXPECT_EQ(admission::breaker_prune_window(c.open_secs).count(), c.window) << c.open_secs;
    // Saturates instead of wrapping.
    EXPECT_GT(admission::breaker_prune_window(UINT64_MAX / 10 + 1).count(), 1'000'000'000'000LL);
}

TEST(ApplySnapshot, RegistryLimitsEvictTheOldest) {
    config::ResponsesConfig rc;
    rc.registry_max_entries = 10;
    const auto t0 = std::chrono::steady_clock::now();
    auto now = t0;
    // The registry reads the time through a reference to `now`, so assigning to `now` moves its
    // clock. The variable must therefore outlive the registry's use of it.
    auto reg = responses::new_response_registry(rc, [&now] { return now; });
    for (int i = 0; i < 5; ++i) {
        now = t0 + std::chrono::seconds(i);
        // Registration has two steps: the origin is prepared before the answer is known, then
        // recorded under the id found in the response body. The entries r0 to r4 are one second
        // apart, which gives eviction a clear order.
        auto pending = responses::prepare_response_origin(*reg, "anonymous", "p", "t", "m", std::nullopt, {});
        ASSERT_TRUE(pending);
        responses::record_response_ids(*reg, *pending, false, R"({"id":"r)" + std::to_string(i) + R"("})");
    }
    // The limit can change while the registry is in use. The prune below brings the five entries
    // down to two by dropping r0, r1 and r2.
    reg->max_entries().store(2);
    now = t0 + std::chrono::seconds(5);
    responses::prune_response_registry(*reg, now);
    EXPECT_EQ(reg->size(), 2u);
    EXPECT_TRUE(responses::lookup_response_origin(*reg, "anonymous", "r3"));
    EXPECT_TRUE(responses::lookup_response_origin(*reg, "anonymous", "r4"));
    // Expiry instants were fixed when the origins were prepared: a shorter TTL changes
    // nothing for them, a later instant does.
    reg->ttl_secs().store(1);
    prune_response_registry(*reg, now);
    EXPECT_EQ(reg->size(), 2u);
    // r4 was prepared at t0 + 4 s, so a lifetime of 86400 s ends exactly at this instant: an entry
    // is already gone at its expiry time, not just after it.
    prune_response_registry(*reg, t0 + std::chrono::seconds(86400 + 4));
    EXPECT_EQ(reg->size(), 0u);
}

TEST(NodeState, HeaderValues) {
    struct Case {
        std::string value;
        std::optional<bool> draining;
    };
    // Three results: draining, not draining, and none for a value that cannot be used. Case is
    // ignored, but the match is exact, so a trailing space makes it false. A tab is acceptable in
    // a value, while other control characters and bytes outside ASCII are not. The literal with
    // \x7f is split because the a after it would be read as another hex digit.
    const Case cases[] = {
        {"draining", true}, {"DRAINING", true}, {"Draining", true}, {"draining ", false}, {"drain", false},
        {"drainingx", false}, {"", false}, {"serving", false}, {"a\tb", false},
        {"dr\x7f" "aining", std::nullopt}, {"draining\x01", std::nullopt}, {"\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(node_state_from_header(c.value), c.draining) << c.value;
}

TEST(NodeState, ApplyFollowsTheHeader) {
    boost::asio::io_context io;
    GatewayStateOptions options;
    options.background = io.get_executor();
    auto state = build_gateway_state(config::default_gateway_config(), std::nullopt, options);
    zarvex::net::http::Fields h;
    apply_node_state(state, h);  // missing: unchanged
    EXPECT_FALSE(state.draining->load());
    h.set(runtime::kNodeStateHeader, "Draining");
    apply_node_state(state, h);
    EXPECT_TRUE(state.draining->load());
    // The unusable value is tried while the flag is set, since only then can "left unchanged" be
    // told apart from "read as not draining".
    h.set(runtime::kNodeStateHeader, "dr\x80");
    apply_node_state(state, h);  // unusable: unchanged
    EXPECT_TRUE(state.draining->load());
    h.set(runtime::kNodeStateHeader, "");
    apply_node_state(state, h);
    EXPECT_FALSE(state.draining->load());
}

TEST(Snapshot, ResponseParsingAndPollUrl) {
    auto ok = parse_snapshot_response(R"({"version":7,"problems":["p"],"config":{"routes":[]}})");
    ASSERT_TRUE(ok) << ok.error().debug();
    EXPECT_EQ(ok->version, 7u);
    EXPECT_EQ(ok->problems, std::vector<std::string>{"p"});
    // The configuration is required, and the version must not be negative.
    EXPECT_FALSE(parse_snapshot_response(R"({"version":7})"));
    EXPECT_FALSE(parse_snapshot_response(R"({"version":-1,"config":{}})"));
    EXPECT_FALSE(parse_snapshot_response("not json"));
    // The version is added with "?" or, when the URL already has a query, with "&".
    EXPECT_EQ(snapshot_poll_url("http://cp:4001/internal/snapshot", 3), "http://cp:4001/internal/snapshot?version=3");
    EXPECT_EQ(snapshot_poll_url("http://cp/s?x=1", 0), "http://cp/s?x=1&version=0");
}
