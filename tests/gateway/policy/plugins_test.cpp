// Plugins against real loopback endpoints: selection and order, the request record,
// decisions chained through a stage, refusals per stage, failure modes and counters.

#include "gateway/policy/plugins.hpp"

#include <gtest/gtest.h>

#include <map>

#include "gateway/policy/policy_peer.hpp"

namespace zarvex::test {
namespace {

using namespace std::chrono_literals;
using core::config::FailureMode;
using core::config::PluginInstanceConfig;
using core::config::PluginsConfig;
using core::config::PluginStage;
using core::config::WebhookAuth;
using core::json::Value;
using gateway::policy::PluginInstances;
using gateway::policy::PolicyCounters;
using gateway::policy::PolicyRefusal;
using gateway::policy::PolicyRequestInfo;
using gateway::policy::run_request_plugins;
using gateway::policy::run_response_plugins;
using gateway::policy::TenantScope;

// Runs request and response plugin chains against loopback peers and checks what each peer
// received, which body or refusal came back and which counters moved. A test gives PolicyPeer
// endpoints their scripted replies, wraps them in configured instances and hands these to the
// fixture, whose helpers run the coroutines on one io_context. That context, the client, the
// tenant and the counters are shared by the calls within a test, so a loop that compares counts
// has to reset them before each run.
struct Counts {
    // Counters left out of a braced list stay zero, so Counts{0, 4, 0} also demands that too_large
    // did not move.
    std::uint64_t blocks = 0, transforms = 0, errors = 0, too_large = 0;
    bool operator==(const Counts&) const = default;
};
// Takes plain copies of the live counters so that one EXPECT_EQ compares and prints them together.
// The list is positional and must follow the field order of Counts.
Counts counts(const PolicyCounters& c) {
    return {c.plugin_blocks.load(), c.plugin_transforms.load(), c.plugin_errors.load(), c.plugin_too_large.load()};
}
// gtest finds this operator through the namespace of Counts; without it a mismatch would be
// printed as raw bytes.
std::ostream& operator<<(std::ostream& os, const Counts& c) {
    return os << "{blocks " << c.blocks << ", transforms " << c.transforms << ", errors " << c.errors
              << ", too_large " << c.too_large << "}";
}

// Written exactly as parsing and serialising give it back, because tests compare it as text with a
// body that made that round trip. A stray blank here would make an untouched body look different.
const std::string kChat = R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})";

// The org matches the one the fixture asks for and project_id stays unset, so by default an
// instance applies with any project or none. Tests that need a mismatch overwrite the field
// afterwards.
PluginInstanceConfig instance(std::string slug, const PolicyPeer& peer, PluginStage stage = PluginStage::PreRoute,
                              std::int32_t position = 0, FailureMode mode = FailureMode::FailOpen) {
    PluginInstanceConfig i;
    i.slug = std::move(slug);
    i.org_id = "org-1";
    i.stage = stage;
    i.position = position;
    i.failure_mode = mode;
    // The blanks around the URL make each test that calls through this endpoint depend on their
    // being tolerated. The path reads i.slug because the parameter was moved from above.
    i.endpoint = " " + peer.url("/" + i.slug) + " ";
    return i;
}

// The content is pasted in as JSON text, so a string needs its own quotes:
// transform_to(R"("cut")") gives {"action":"transform","content":"cut"}.
std::string transform_to(const std::string& content) { return R"({"action":"transform","content":)" + content + "}"; }

struct PluginFixture : ::testing::Test {
    asio::io_context ctx;
    net::HttpClient client = policy_test_client();
    // These ids end up in the tenant object of the record. They are separate from the project
    // argument of request_stage, which only steers the selection of instances.
    TenantScope tenant = gateway::policy::build_tenant_scope("org-1", "", "proj-1", "key-1");
    PolicyCounters counters;

    struct Result {
        std::optional<PolicyRefusal> refusal;
        std::string body;
        bool changed = false;
    };
    // The stage works on the parsed body in place and reports through out.changed; the refusal is
    // its return value.
    Result request_stage(const PluginsConfig& plugins, PluginStage stage, const std::string& body_text,
                         std::optional<std::string_view> project = "proj-1", std::string_view route = "") {
        Result out;
        Value body = Value::parse(body_text);
        const PolicyRequestInfo info{&tenant, "m", route, "req-3"};
        // The lambda captures locals by reference and out is read right after, so run must not
        // return before the coroutine has finished.
        run(ctx, [&]() -> awaitable<void> {
            out.refusal = co_await run_request_plugins(plugins, stage, "org-1", project, info, counters, body,
                                                       out.changed, &client);
        });
        // Serialised even when nothing changed, so the result is always in compact form.
        out.body = core::json::to_text(body);
        return out;
    }
    // Unlike the request side, the caller selects the instances first and passes the body as text,
    // so this helper repeats that selection for org-1 and proj-1.
    gateway::policy::ResponsePluginsResult response_stage(const PluginsConfig& plugins, const std::string& body) {
        gateway::policy::ResponsePluginsResult out;
        const PluginInstances selected =
            core::config::select_stage_plugins(plugins.instances, PluginStage::PostResponse, "org-1", "proj-1");
        const PolicyRequestInfo info{&tenant, "m", "route-a", "trace-abc"};
        run(ctx, [&]() -> awaitable<void> {
            out = co_await run_response_plugins(selected, info, counters, body, &client);
        });
        return out;
    }
};

TEST_F(PluginFixture, RequestRecordAndOrder) {
    PolicyPeer a(ctx), b(ctx), c(ctx), other_project(ctx), other_org(ctx);
    PluginsConfig plugins;
    plugins.instances.push_back(instance("late", a, PluginStage::PreRoute, 10));
    plugins.instances.push_back(instance("early", b, PluginStage::PreRoute, -5));
    plugins.instances.push_back(instance("tie", c, PluginStage::PreRoute, 10));
    auto scoped = instance("scoped", other_project);
    scoped.project_id = "proj-2";
    plugins.instances.push_back(scoped);
    auto foreign = instance("foreign", other_org);
    foreign.org_id = "org-2";
    plugins.instances.push_back(foreign);
    // Shares the peer of the foreign org, so one zero count below covers both the wrong org and
    // the wrong stage.
    plugins.instances.push_back(instance("upstream-stage", other_org, PluginStage::PreUpstream));

    const auto r = request_stage(plugins, PluginStage::PreRoute, kChat);
    EXPECT_FALSE(r.refusal);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(other_project.calls(), 0u);
    EXPECT_EQ(other_org.calls(), 0u);
    // ASSERT ends the test here if a call is missing, before the body and header of a request that
    // never came are read.
    ASSERT_EQ(a.calls(), 1u);
    ASSERT_EQ(b.calls(), 1u);
    ASSERT_EQ(c.calls(), 1u);
    // Compared as raw text, so the order of the keys counts too, and an empty route is still sent
    // as an empty string.
    EXPECT_EQ(b.body(), R"({"plugin":"early","stage":"pre_route","model":"m","route":"","trace_id":"req-3",)"
                        R"("tenant":{"org":"org-1","project":"proj-1","key":"key-1"},"content":)" + kChat + "}");
    EXPECT_EQ(b.header("x-zarvex-trace-id"), "req-3");
    // A request without a project reaches only instances without one.
    request_stage(plugins, PluginStage::PreRoute, kChat, std::nullopt);
    EXPECT_EQ(other_project.calls(), 0u);
    // Peers add up their calls over both runs: one from the first and one from this run without a
    // project.
    EXPECT_EQ(a.calls(), 2u);
}

TEST_F(PluginFixture, CallOrderFollowsPositions) {
    // Each instance appends its slug, so the final content shows the order of the calls.
    std::vector<std::unique_ptr<PolicyPeer>> peers;
    PluginsConfig plugins;
    // Listed out of order on purpose. p10 and p10b share position 10, so they must keep the order
    // in which they are configured.
    const std::vector<std::pair<std::string, std::int32_t>> order = {{"p10", 10}, {"m5", -5}, {"p10b", 10}, {"z0", 0}};
    std::vector<std::string> expected = {"m5", "z0", "p10", "p10b"};
    std::string chain = "[";
    std::map<std::string, std::string> reply_for;
    // Replies are prepared up front: chain stays open while each reply gets its own closing
    // bracket, so m5 answers ["m5"] and z0 answers ["m5","z0"]. The last instance called decides
    // the final body; if p10 ran after p10b, its shorter list would remain.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        chain += (i ? "," : "") + std::string("\"") + expected[i] + "\"";
        reply_for[expected[i]] = transform_to(chain + "]");
    }
    for (const auto& [slug, pos] : order) {
        // Peers are stored in configuration order, not call order, which is why z0 is peers[3]
        // below.
        peers.push_back(std::make_unique<PolicyPeer>(ctx, std::vector<Step>{reply(reply_for[slug])}));
        plugins.instances.push_back(instance(slug, *peers.back(), PluginStage::PreUpstream, pos));
    }
    const auto r = request_stage(plugins, PluginStage::PreUpstream, kChat);
    EXPECT_EQ(r.body, R"(["m5","z0","p10","p10b"])");
    EXPECT_TRUE(r.changed);
    EXPECT_EQ(counts(counters), (Counts{0, 4, 0}));
    // The second instance (z0) received the first one's content.
    EXPECT_EQ(peers[3]->json()["content"], Value::parse(R"(["m5"])"));
}

TEST_F(PluginFixture, RequestStageByDecision) {
    struct Case {
        std::string label;
        std::vector<Step> first;
        std::vector<Step> second;
        FailureMode mode = FailureMode::FailOpen;
        // Only read for rows without a refusal.
        std::string expect_body;
        std::optional<std::string> refusal;  // 400 "plugin_blocked"
        Counts counts;
        // Zero in the rows where the first instance's refusal ends the stage.
        std::size_t second_calls = 1;
    };
    // Keeps the key order and compact form of kChat, since it is also compared as text.
    const std::string masked = R"({"messages":[{"content":"***","role":"user"}],"model":"m"})";
    const std::vector<Case> cases = {
        {"allow, allow", {reply(kAllow)}, {reply(kAllow)}, FailureMode::FailOpen, kChat, {}, {}},
        {"annotate", {reply(kAnnotate)}, {reply(kAllow)}, FailureMode::FailOpen, kChat, {}, {}},
        {"transform then block", {reply(transform_to(masked))}, {reply(kBlock)}, FailureMode::FailOpen, kChat,
         "request blocked by plugin", {1, 1, 0}},
        {"block with reason stops the stage", {reply(R"({"action":"block","reason":"audit says no"})")},
         {reply(kAllow)}, FailureMode::FailOpen, kChat, "audit says no", {1, 0, 0}, 0},
        {"500, fail_open", {status(500)}, {reply(transform_to(masked))}, FailureMode::FailOpen, masked, {}, {0, 1, 1}},
        // A 2xx reply that is no decision is an allow, not a failure.
        {"garbage, fail_open", {reply(kGarbage)}, {reply(kAllow)}, FailureMode::FailOpen, kChat, {}, {}},
        {"garbage, fail_closed", {reply(kGarbage)}, {reply(kAllow)}, FailureMode::FailClosed, kChat, {}, {}},
        {"transform without content, fail_closed", {reply(R"({"action":"transform"})")}, {reply(kAllow)},
         FailureMode::FailClosed, kChat, {}, {}},
        {"slow, fail_closed", {slow(kAllow, 3000ms)}, {reply(kAllow)}, FailureMode::FailClosed, kChat,
         "plugin 'first' is unavailable", {1, 0, 1}, 0},
    };
    // In the "500, fail_open" row the first plugin adds an error, the stage goes on and the second
    // one transforms, giving {0, 1, 1}. In the slow fail_closed row a single failure counts as
    // both an error and a block, giving {1, 0, 1}.
    for (const auto& c : cases) {
        // New peers for each row, so their call counts start at zero.
        PolicyPeer first(ctx, c.first), second(ctx, c.second);
        PluginsConfig plugins;
        // Only the first instance takes the row's failure mode; the second keeps the default,
        // FailOpen.
        plugins.instances.push_back(instance("first", first, PluginStage::PreRoute, 1, c.mode));
        plugins.instances.push_back(instance("second", second, PluginStage::PreRoute, 2));
        reset(counters);
        const auto r = request_stage(plugins, PluginStage::PreRoute, kChat);
        EXPECT_EQ(first.calls(), 1u) << c.label;
        EXPECT_EQ(second.calls(), c.second_calls) << c.label;
        EXPECT_EQ(counts(counters), c.counts) << c.label;
        if (!c.refusal) {
            EXPECT_FALSE(r.refusal) << c.label;
            EXPECT_EQ(r.body, c.expect_body) << c.label;
            EXPECT_EQ(r.changed, c.expect_body != kChat) << c.label;
            continue;
        }
        EXPECT_EQ(r.refusal, (PolicyRefusal{400, "plugin_blocked", *c.refusal, std::nullopt})) << c.label;
        if (c.label == "transform then block") {
            // Shows that the second plugin judged the content already rewritten by the first, not
            // the original body.
            EXPECT_EQ(second.json()["content"], Value::parse(masked));
        }
    }
}

TEST_F(PluginFixture, UnreachableFailClosedNamesTheSlug) {
    PluginsConfig plugins;
    // Only there because instance() needs a peer to build from; the endpoint is replaced below.
    PolicyPeer unused(ctx);
    auto audit = instance("audit", unused, PluginStage::PreUpstream, 0, FailureMode::FailClosed);
    audit.endpoint = refused_url();
    plugins.instances.push_back(audit);
    const auto r = request_stage(plugins, PluginStage::PreUpstream, kChat);
    EXPECT_EQ(r.refusal, (PolicyRefusal{400, "plugin_blocked", "plugin 'audit' is unavailable", std::nullopt}));
    // The failed connection counts as an error, and the refusal that fail_closed makes of it as a
    // block.
    EXPECT_EQ(counts(counters), (Counts{1, 0, 1}));
}

TEST_F(PluginFixture, AuthenticationForms) {
    PolicyPeer bearer_peer(ctx), secret_peer(ctx), none_peer(ctx);
    // The instances name the variables, not their values, so both must be set before the instances
    // are built and stay set until the stage has run.
    const ScopedEnv token("ZX_PLUGIN_TOKEN", "ptok");
    const ScopedEnv secret("ZX_PLUGIN_SECRET", "psecret");
    PluginsConfig plugins;
    auto bearer = instance("bearer", bearer_peer, PluginStage::PreRoute, 1);
    bearer.auth = WebhookAuth::bearer("ZX_PLUGIN_TOKEN");
    auto shared = instance("shared", secret_peer, PluginStage::PreRoute, 2);
    shared.auth = WebhookAuth::shared_secret("ZX_PLUGIN_SECRET");
    // All three run in one stage call, so the checks for absent headers also show that one
    // plugin's credentials do not carry over to the next.
    plugins.instances = {bearer, shared, instance("none", none_peer, PluginStage::PreRoute, 3)};
    request_stage(plugins, PluginStage::PreRoute, kChat);
    EXPECT_EQ(bearer_peer.header("authorization"), "Bearer ptok");
    EXPECT_EQ(bearer_peer.header("x-zarvex-guardrail-secret"), std::nullopt);
    EXPECT_EQ(secret_peer.header("x-zarvex-guardrail-secret"), "psecret");
    EXPECT_EQ(secret_peer.header("authorization"), std::nullopt);
    EXPECT_EQ(none_peer.header("authorization"), std::nullopt);
    EXPECT_EQ(none_peer.header("x-zarvex-guardrail-secret"), std::nullopt);
}

TEST_F(PluginFixture, TruncatedContent) {
    // The 70000 letters alone pass the 65536-byte limit, whatever the JSON around them adds.
    const std::string big = R"({"messages":[{"content":")" + std::string(70000, 'q') + R"(","role":"user"}]})";
    for (const auto mode : {FailureMode::FailOpen, FailureMode::FailClosed}) {
        PolicyPeer peer(ctx, {reply(transform_to(R"("cut")"))});
        PluginsConfig plugins;
        plugins.instances.push_back(instance("t", peer, PluginStage::PreRoute, 0, mode));
        reset(counters);
        const auto r = request_stage(plugins, PluginStage::PreRoute, big);
        ASSERT_EQ(peer.calls(), 1u);
        EXPECT_EQ(peer.json()["truncated"], true);
        // The preview arrives as a JSON string, not an object. Its size is taken after decoding,
        // so the escapes for its quotes do not count.
        EXPECT_EQ(peer.json()["content"].get<std::string>().size(), 65536u);
        // The transform of a preview is not applied; under fail_closed the refusal names
        // the size, not an unavailable plugin.
        EXPECT_EQ(r.body, big);
        EXPECT_FALSE(r.changed);
        if (mode == FailureMode::FailOpen) {
            EXPECT_FALSE(r.refusal);
            // The dropped transform counts under too_large only, neither as a transform nor as an
            // error.
            EXPECT_EQ(counts(counters), (Counts{0, 0, 0, 1}));
        } else {
            EXPECT_EQ(r.refusal, (PolicyRefusal{400, "plugin_blocked", "content exceeds the 65536-byte limit of plugin 't'",
                                                std::nullopt}));
            // Same as above plus one block for the refusal.
            EXPECT_EQ(counts(counters), (Counts{1, 0, 0, 1}));
        }
    }
    // A decision on a preview applies.
    PolicyPeer blocker(ctx, {reply(R"({"action":"block","reason":"too much q"})")});
    PluginsConfig plugins;
    plugins.instances.push_back(instance("b", blocker, PluginStage::PreRoute));
    reset(counters);
    const auto r = request_stage(plugins, PluginStage::PreRoute, big);
    EXPECT_EQ(blocker.json()["truncated"], true);
    EXPECT_EQ(r.refusal, (PolicyRefusal{400, "plugin_blocked", "too much q", std::nullopt}));
    // too_large stays at zero although the content was cut: it counts transforms that could not be
    // applied, not previews sent.
    EXPECT_EQ(counts(counters), (Counts{1, 0, 0, 0}));
}

TEST_F(PluginFixture, ResponseStage) {
    struct Case {
        std::string label;
        std::string body;
        Step step;
        // Left empty in the refusal rows, where it is not compared.
        std::string expect_body;
        std::optional<std::string> refusal;  // 403 "plugin_blocked"
        std::size_t calls = 1;
    };
    // The first row shows that an allow still rewrites the body without its blanks. The last shows
    // that a body that does not parse passes through as it is, even with a peer ready to block.
    const std::vector<Case> cases = {
        {"allow rewrites compactly", R"({ "id": "x" })", reply(kAllow), R"({"id":"x"})", {}},
        {"transform", R"({"id":"x"})", reply(transform_to(R"({"id":"y"})")), R"({"id":"y"})", {}},
        {"block without reason", R"({"id":"x"})", reply(kBlock), "", "response withheld by plugin"},
        {"block with reason", R"({"id":"x"})", reply(R"({"action":"block","reason":"r"})"), "", "r"},
        {"not JSON: no call", "event: x", reply(kBlock), "event: x", {}, 0},
    };
    for (const auto& c : cases) {
        PolicyPeer peer(ctx, {c.step});
        PluginsConfig plugins;
        plugins.instances.push_back(instance("resp", peer, PluginStage::PostResponse));
        const auto r = response_stage(plugins, c.body);
        EXPECT_EQ(peer.calls(), c.calls) << c.label;
        // Without a call there is no recorded request to look at.
        if (c.calls == 1) {
            EXPECT_EQ(peer.json()["stage"], "post_response") << c.label;
            EXPECT_EQ(peer.json()["route"], "route-a") << c.label;
            EXPECT_EQ(peer.json()["trace_id"], "trace-abc") << c.label;
            EXPECT_EQ(peer.header("x-zarvex-trace-id"), "trace-abc") << c.label;
        }
        if (!c.refusal) {
            EXPECT_FALSE(r.refusal) << c.label;
            EXPECT_EQ(r.body, c.expect_body) << c.label;
            continue;
        }
        // Response refusals carry status 403, where the request stages use 400 with the same code.
        EXPECT_EQ(r.refusal, (PolicyRefusal{403, "plugin_blocked", *c.refusal, std::nullopt})) << c.label;
    }
}

TEST_F(PluginFixture, NothingSelectedCallsNothing) {
    // Set to block, so a stray call would show up as a refusal as well as in the call count.
    PolicyPeer peer(ctx, {reply(kBlock)});
    PluginsConfig plugins;
    auto other = instance("other", peer);
    other.org_id = "org-9";
    plugins.instances.push_back(other);
    const auto r = request_stage(plugins, PluginStage::PreRoute, kChat);
    EXPECT_FALSE(r.refusal);
    EXPECT_EQ(r.body, kChat);
    EXPECT_EQ(peer.calls(), 0u);
    // With no instance selected the body keeps its blanks, unlike after an allow, which would turn
    // it into {"a":1}.
    EXPECT_EQ(response_stage(plugins, R"({ "a": 1 })").body, R"({ "a": 1 })");
}

}  // namespace
}  // namespace zarvex::test
