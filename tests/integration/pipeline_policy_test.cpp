// The request-side content policies through the real `zarvex gateway`: prompt templates,
// input guardrails, the guardrail webhook, the PII sanitizer and pre_upstream plugins, each
// scripted as a real HTTP service on loopback, with a scripted provider behind one route.
// Each refusal is checked with its exact body, each rewrite by what reached the provider.

#include <gtest/gtest.h>

#include "core/random.hpp"
#include "gateway/auth/key_digest.hpp"
#include "gateway/policy/policy_peer.hpp"
#include "integration/gateway_fixture.hpp"
#include "support/scripted_provider.hpp"

using namespace zarvex::test;
using namespace std::chrono_literals;

namespace {

// The key post() sends by default. start() registers its digest with the ids org-1, team-1, proj-1
// and key-1, so a request made with it carries the tenant spelled out in kTenant.
constexpr const char* kUserKey = "sk-user-1";
constexpr const char* kLoneKey = "sk-user-2";  // a key of no organisation
// Spliced as text into the expected webhook, sanitizer and plugin bodies, which are compared byte
// for byte, so the member order and the missing spaces matter. The ids must match those start()
// writes for kUserKey.
constexpr const char* kTenant = R"({"org":"org-1","team":"team-1","project":"proj-1","key":"key-1"})";

// Builds the error body as the gateway writes it: members in alphabetical order, no spaces.
// Nothing is escaped here, so a message holding a quote must arrive already escaped for JSON, as
// the streaming cases below do with \"stream\".
std::string refusal(const std::string& code, const std::string& message, const std::string& param,
                    const std::string& type) {
    // An empty param becomes a bare null, not an empty string: "" gives "param":null, while
    // "stream" gives "param":"stream".
    const std::string p = param.empty() ? "null" : "\"" + param + "\"";
    return R"({"error":{"code":")" + code + R"(","message":")" + message + R"(","param":)" + p + R"(,"type":")" +
           type + R"("}})";
}

// The provider and the policy services, served by one thread of their own.
class Peers {
public:
    // Each peer is built on the loop's io context and the provider gets its default answer before
    // loop_.start(), so this set-up is finished when serving begins. Tests that need another
    // provider answer replace the script before they start the gateway.
    Peers()
        : provider(loop_.io),
          webhook(loop_.io),
          pii(loop_.io),
          restorer(loop_.io),
          plugin_a(loop_.io),
          plugin_b(loop_.io),
          plugin_other(loop_.io) {
        ProviderScript ok;
        ok.pieces = {kChatAnswer};
        provider.set_script(ok);
        loop_.start();
    }
    // A destructor body runs before the members are destroyed, so the loop is stopped while the
    // peers it serves still exist.
    ~Peers() { loop_.stop(); }

private:
    // Declared ahead of the peers because members are initialised in declaration order and
    // destroyed in reverse: the io context must exist before the first peer takes it and outlive
    // the last one.
    PeerLoop loop_;

public:
    ScriptedProvider provider;
    PolicyPeer webhook;
    PolicyPeer pii;
    PolicyPeer restorer;
    PolicyPeer plugin_a;
    PolicyPeer plugin_b;
    PolicyPeer plugin_other;
};

// A test scripts its peers, calls start() with the policy sections it needs, then posts and checks
// the answer, the peers' recorded calls and the metrics. Starting is left to the test and not done
// in SetUp, since the configuration differs per test and embeds the peers' URLs.
class PolicyRun : public ::testing::Test {
protected:
    // The gateway goes first, so that its process is no longer using the directory when that is
    // deleted. The error_code overload keeps a failed removal from throwing out of the teardown.
    void TearDown() override {
        gateway_.reset();
        std::error_code ec;
        // dir_ is still empty when a test ends without having called start().
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }

    // A gateway with one provider, the route "m" and one key of org-1 / team-1 / proj-1,
    // plus the policy sections in `extra` (top-level keys in `top`).
    void start(const std::string& extra,
               const std::string& routes = "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"p\" }]\n",
               const std::string& top = "") {
        // A random suffix gives each start its own directory, so a second start() in one test, or
        // another run at the same time, does not pick up an earlier configuration.
        dir_ = std::filesystem::temp_directory_path() / ("zarvex-policy-" + zarvex::core::random_hex(8));
        std::filesystem::create_directories(dir_);
        port_ = free_loopback_port();
        // Order matters in TOML: a bare key belongs to the table header above it, so `top` has to
        // precede [server] to stay top-level. The key digests are computed with the same pepper as
        // key_pepper, "pep", which is what lets the gateway match the plain keys that post()
        // sends. The second key has an id but no org, team or project.
        const std::string config = top +
            "[server]\nkey_pepper = \"pep\"\n"
            "[[providers]]\nname = \"p\"\nkind = \"openai\"\napi_key = \"sk-p\"\napi_base = \"" + peers_.provider.base() + "\"\n" +
            routes +
            "[[db_virtual_keys]]\nkey_hash = \"" + zarvex::gateway::auth::compute_key_digest("pep", kUserKey) + "\"\n"
            "id = \"key-1\"\norg_id = \"org-1\"\nteam_id = \"team-1\"\nproject_id = \"proj-1\"\n"
            "[[db_virtual_keys]]\nkey_hash = \"" + zarvex::gateway::auth::compute_key_digest("pep", kLoneKey) + "\"\n"
            "id = \"key-2\"\n" +
            extra;
        const auto path = dir_ / "zarvex.toml";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the gateway is launched to read it.
        std::ofstream(path) << config;
        std::vector<std::string> args = {"--config", path.string(), "--host", "127.0.0.1", "--port", std::to_string(port_)};
        gateway_ = std::make_unique<GatewayProcess>(dir_, args, std::vector<std::pair<std::string, std::string>>{});
        // Waits until the gateway answers, each probe limited to 500 ms, so that a test's first
        // post does not meet a port nobody listens on yet.
        ASSERT_TRUE(eventually([&] { return http_get(port_, "/healthz", 500ms).has_value(); })) << gateway_->log();
    }

    // Takes the headers by value because it appends its own two. Passing kLoneKey instead of the
    // default is how a test becomes a caller without an organisation.
    RawReply post(const std::string& body, std::vector<std::string> headers = {}, const char* key = kUserKey) {
        headers.push_back("Content-Type: application/json");
        headers.push_back(std::string("Authorization: Bearer ") + key);
        return raw_request(port_, "POST", "/v1/chat/completions", headers, body);
    }

    // A count cannot be -1, so a test expecting 0 also fails when the metric is absent or the page
    // cannot be fetched.
    double metric(const std::string& name) {
        auto page = http_get(port_, "/metrics");
        if (!page) return -1;
        return metric_value(page->body, name).value_or(-1);
    }

    // What the provider received last.
    std::string upstream_body() {
        // The list grows over the whole test, so after a refused request this still returns the
        // body of an earlier one; upstream_calls() is what shows that nothing new arrived.
        // "<nothing>" is not JSON and so cannot equal an expected body.
        const auto& seen = peers_.provider.seen();
        return seen.empty() ? std::string("<nothing>") : seen.back().body;
    }
    std::size_t upstream_calls() { return peers_.provider.seen().size(); }

    std::string log() { return gateway_ ? gateway_->log() : std::string(); }

    // Outlives gateway_.reset() followed by another start(): scripts and recorded calls carry over
    // to the second gateway, whereas the metrics begin again at zero with the new process.
    Peers peers_;
    std::filesystem::path dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<GatewayProcess> gateway_;
};

// "model" stands before "messages" on purpose: a body the gateway has parsed and written again
// comes out with its members sorted, so finding exactly these bytes upstream shows that no policy
// rewrote it.
constexpr const char* kHello = R"({"model":"m","messages":[{"role":"user","content":"hello"}]})";

TEST_F(PolicyRun, APromptTemplateDecoratesTheBodyAndConsumesTheCallersValues) {
    start(
        "[prompt_templates]\nenabled = true\n"
        "[[prompt_templates.templates]]\nid = \"style\"\nversion = 1\n"
        "variables = [{ name = \"team\", required = true }]\n"
        "decorators = [{ role = \"system\", position = \"prepend\", content = \"You help {{team}}.\" }]\n");

    // The value "ops" fills {{team}}, giving "You help ops." as a system message ahead of the
    // caller's. zarvex_template_vars is absent from the expected upstream body, because the
    // provider must not receive a member meant for the gateway.
    const RawReply ok = post(R"({"model": "m", "messages": [{"role": "user", "content": "hi"}], "zarvex_template_vars": {"team": "ops"}})");
    EXPECT_EQ(ok.status, 200) << ok.body << log();
    EXPECT_EQ(upstream_body(),
              R"({"messages":[{"content":"You help ops.","role":"system"},{"content":"hi","role":"user"}],"model":"m"})");

    // kHello carries no template values, so the required variable "team" has nothing to fill it.
    const RawReply missing = post(kHello);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, refusal("invalid_prompt_template",
                                    "missing required variable 'team' for prompt template 'style'", "",
                                    "invalid_request_error"));
    // Still the one call from the first post: the refusal came before the provider was contacted.
    // The two counters likewise split the two posts, one decoration and one rejection.
    EXPECT_EQ(upstream_calls(), 1u);
    EXPECT_EQ(metric("zarvex_prompt_template_decorations_total"), 1);
    EXPECT_EQ(metric("zarvex_prompt_template_rejections_total"), 1);
}

TEST_F(PolicyRun, InputGuardrailsBlockOrRedactBeforeTheProviderSeesTheRequest) {
    start(
        "[guardrails]\nenabled = true\n"
        "[[guardrails.rules]]\nname = \"secret\"\npattern = \"hunter2\"\naction = \"block\"\n"
        "[[guardrails.rules]]\nname = \"email\"\nbuiltin = \"email\"\naction = \"redact\"\n");

    // "hunter2" occurs inside a longer text, so the pattern is searched for and need not match the
    // whole content.
    const RawReply blocked = post(R"({"model":"m","messages":[{"role":"user","content":"pw is hunter2"}]})");
    EXPECT_EQ(blocked.status, 400);
    EXPECT_EQ(blocked.body, refusal("guardrail_blocked", "request blocked by guardrail 'secret'", "",
                                    "invalid_request_error"));
    EXPECT_EQ(upstream_calls(), 0u);

    // Only the address is replaced and the words around it stay. The changed body is written anew,
    // which is why the expected text is sorted and has lost the space after the first comma.
    const RawReply redacted = post(R"({"model":"m", "messages":[{"role":"user","content":"mail ann@example.com now"}]})");
    EXPECT_EQ(redacted.status, 200) << redacted.body << log();
    EXPECT_EQ(upstream_body(), R"({"messages":[{"content":"mail [REDACTED:EMAIL] now","role":"user"}],"model":"m"})");

    // The irregular spacing and the unsorted members would both vanish if the body were parsed and
    // written again, so they show whether the original bytes were forwarded.
    const RawReply clean = post(R"({"model": "m",  "messages":[{"role":"user","content":"fine"}]})");
    EXPECT_EQ(clean.status, 200);
    EXPECT_EQ(upstream_body(), R"({"model": "m",  "messages":[{"role":"user","content":"fine"}]})")
        << "a body no rule changed goes upstream as the client's bytes";
    // One each from three posts: the request that matched no rule adds to neither counter.
    EXPECT_EQ(metric("zarvex_guardrail_blocks_total"), 1);
    EXPECT_EQ(metric("zarvex_guardrail_redactions_total"), 1);
}

TEST_F(PolicyRun, TheWebhookSeesTheRequestAndItsDecisionsAreApplied) {
    // Replies are handed out in call order, so the posts below must keep this sequence. There are
    // seven posts for six replies; the last reply also answers the seventh, made with the lone
    // key.
    peers_.webhook.script({
        reply(kAllow),
        reply(R"({"action":"block","reason":"not today"})"),
        reply(kBlock),
        reply(R"({"action":"transform","content":{"model":"m","messages":[{"role":"user","content":"safe"}]}})"),
        reply(R"({"action":"transform","content":"just text"})"),
        reply(kAnnotate),
    });
    start("[guardrail_webhook]\nenabled = true\nurl = \"" + peers_.webhook.url() + "\"\n");

    // The caller's x-request-id becomes the trace id, which the webhook gets twice: as trace_id in
    // the body and in the X-Zarvex-Trace-Id header.
    const RawReply allowed = post(kHello, {"x-request-id: req-7"});
    EXPECT_EQ(allowed.status, 200) << allowed.body << log();
    EXPECT_EQ(upstream_body(), kHello);
    ASSERT_EQ(peers_.webhook.calls(), 1u);
    // The webhook is sent the parsed content, hence the sorted members here, although the provider
    // got kHello's own bytes. An allow therefore leaves the original body alone and does not
    // forward the form the webhook saw.
    EXPECT_EQ(peers_.webhook.body(0),
              std::string(R"({"direction":"request","stage":"pre_call","model":"m","route":"m","trace_id":"req-7","tenant":)") +
                  kTenant + R"(,"content":{"messages":[{"content":"hello","role":"user"}],"model":"m"}})");
    EXPECT_EQ(peers_.webhook.header("X-Zarvex-Trace-Id").value_or("<none>"), "req-7");

    // A reason in the block reply becomes the error message as it stands; the next post shows the
    // fixed message used for a block reply that supplies none.
    const RawReply reasoned = post(kHello);
    EXPECT_EQ(reasoned.body, refusal("guardrail_blocked", "not today", "", "invalid_request_error"));
    const RawReply plain = post(kHello);
    EXPECT_EQ(plain.status, 400);
    EXPECT_EQ(plain.body, refusal("guardrail_blocked", "request blocked by guardrail service", "",
                                  "invalid_request_error"));
    // Both blocks stopped before the provider, so only the allowed request has been counted so
    // far.
    EXPECT_EQ(upstream_calls(), 1u);

    const RawReply transformed = post(kHello);
    EXPECT_EQ(transformed.status, 200) << transformed.body;
    EXPECT_EQ(upstream_body(), R"({"messages":[{"content":"safe","role":"user"}],"model":"m"})");

    // A transform of any JSON type replaces the body as it is.
    post(kHello);
    // The expected body includes the double quotes: the replacement is written as a JSON string,
    // not as bare text.
    EXPECT_EQ(upstream_body(), R"("just text")");

    // An annotate decision lets the request pass with its bytes untouched, and it is counted
    // neither as a block nor as a transform below.
    const RawReply annotated = post(kHello);
    EXPECT_EQ(annotated.status, 200);
    EXPECT_EQ(upstream_body(), kHello);

    const RawReply lone = post(kHello, {"x-request-id: lone-1"}, kLoneKey);
    EXPECT_EQ(lone.status, 200);
    // The newest call has index calls() - 1, here 7 - 1 = 6. Its tenant holds just the key: org,
    // team and project are left out, not sent as null.
    const auto last = peers_.webhook.calls() - 1;
    EXPECT_NE(peers_.webhook.body(last).find(R"("trace_id":"lone-1","tenant":{"key":"key-2"},"content")"),
              std::string::npos)
        << peers_.webhook.body(last);

    // Two blocks, with and without a reason, and two transforms, the object and the string. Allow
    // and annotate add to none of these counters.
    EXPECT_EQ(metric("zarvex_guardrail_webhook_blocks_total"), 2);
    EXPECT_EQ(metric("zarvex_guardrail_webhook_transforms_total"), 2);
    EXPECT_EQ(metric("zarvex_guardrail_webhook_errors_total"), 0);
}

TEST_F(PolicyRun, AnUnavailableWebhookIsRetriedThenRefusesUnderFailClosed) {
    // A single scripted reply serves every attempt, so each retry meets the same 500.
    peers_.webhook.script({status(500)});
    start("[guardrail_webhook]\nenabled = true\nurl = \"" + peers_.webhook.url() +
          "\"\nmax_retries = 2\nfailure_mode = \"fail_closed\"\n");

    const RawReply r = post(kHello);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, refusal("guardrail_blocked", "guardrail service unavailable", "", "invalid_request_error"));
    // One first attempt plus max_retries = 2 makes three calls. The error counter below still
    // reads 1, as it counts the failed request and not its attempts, and a refusal caused by the
    // outage is not counted as a block.
    EXPECT_EQ(peers_.webhook.calls(), 3u);
    EXPECT_EQ(upstream_calls(), 0u);
    EXPECT_EQ(metric("zarvex_guardrail_webhook_errors_total"), 1);
    EXPECT_EQ(metric("zarvex_guardrail_webhook_blocks_total"), 0);
}

TEST_F(PolicyRun, TheSanitizedBodyGoesUpstreamAndTheRestorationTokenStaysWithItsRequest) {
    // Written with sorted members and no spaces so that one string can serve both as the
    // sanitizer's reply and as the exact body expected upstream. The restored answer below is
    // written the same way for the same reason.
    const std::string sanitized = R"({"messages":[{"content":"call <PHONE_1>","role":"user"}],"model":"m"})";
    peers_.pii.script({reply(R"({"content":)" + sanitized +
                             R"(,"findings":[{"entity_type":"PHONE","count":2}],"restoration_token":"tok-1"})")});
    const std::string restored =
        R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"restored","role":"assistant"}}],"id":"chatcmpl-1","model":"m","object":"chat.completion"})";
    peers_.restorer.script({reply(R"({"content":)" + restored + "}")});
    start("[pii_sanitizer]\nenabled = true\nurl = \"" + peers_.pii.url() + "\"\nrestore_url = \"" +
          peers_.restorer.url() + "\"\ndirection = \"request\"\nrestoration = \"caller_authorized\"\n");

    const std::string body = R"({"model":"m","messages":[{"role":"user","content":"call 555-0100"}]})";
    // The tab, the spaces and the capital in the value are deliberate: the gateway has to trim it
    // and ignore case before it takes it as a yes.
    const RawReply asked = post(body, {"x-request-id: req-9", "x-zarvex-pii-restore: \t Yes "});
    EXPECT_EQ(asked.status, 200) << asked.body << log();
    EXPECT_EQ(upstream_body(), sanitized);
    ASSERT_EQ(peers_.pii.calls(), 1u);
    // "reversible":true is the effect of the caller's header under caller_authorized; it sits
    // between tenant and content, and the comparison fixes that order.
    EXPECT_EQ(peers_.pii.body(0),
              std::string(R"({"direction":"request","model":"m","route":"m","trace_id":"req-9","tenant":)") + kTenant +
                  R"(,"reversible":true,"content":{"messages":[{"content":"call 555-0100","role":"user"}],"model":"m"}})");
    EXPECT_EQ(peers_.pii.header("X-Zarvex-Trace-Id").value_or("<none>"), "req-9");
    ASSERT_EQ(peers_.restorer.calls(), 1u);
    // The token comes from the sanitizer's reply, so this links the two calls: what the request
    // side returned is what the response side hands back, under the same trace id.
    EXPECT_EQ(peers_.restorer.json(0).value("restoration_token", std::string()), "tok-1");
    EXPECT_EQ(peers_.restorer.json(0).value("trace_id", std::string()), "req-9");
    EXPECT_EQ(asked.body, restored);

    // Without the header the caller may not restore: a non-reversible call, no token kept.
    const RawReply plain = post(body, {"x-zarvex-pii-restore: on"});
    EXPECT_EQ(plain.status, 200);
    ASSERT_EQ(peers_.pii.calls(), 2u);
    // The header is present on this second request, but its value "on" does not count as consent,
    // so the sanitizer is asked for a result that cannot be reversed.
    EXPECT_NE(peers_.pii.body(1).find(R"("reversible":false)"), std::string::npos) << peers_.pii.body(1);
    EXPECT_EQ(upstream_body(), sanitized);
    // The sanitizer's repeated reply again contains tok-1, yet no second restore call follows: the
    // token is used only when the request was a reversible one. The caller gets the provider's
    // answer as it came.
    EXPECT_EQ(peers_.restorer.calls(), 1u);
    EXPECT_EQ(plain.body, kChatAnswer);
    // The finding's count is added up, not the number of findings: two requests with a count of 2
    // each give 4.
    EXPECT_EQ(metric("zarvex_pii_entities_redacted_total"), 4);
}

TEST_F(PolicyRun, AnUnavailableSanitizerRefusesUnderFailClosedAndPassesUnderFailOpen) {
    // Nothing answers at refused_url(), so this exercises a sanitizer that cannot be reached, in
    // contrast to one that replies with an error status.
    start("[pii_sanitizer]\nenabled = true\nurl = \"" + refused_url() + "\"\nfailure_mode = \"fail_closed\"\n");
    const RawReply closed = post(kHello);
    // An unreachable sanitizer is reported as 502 with overloaded_error, where an unavailable
    // webhook gives 400. It also counts both as an error and as a block, while the webhook's
    // outage counts as an error only.
    EXPECT_EQ(closed.status, 502);
    EXPECT_EQ(closed.body, refusal("pii_sanitizer_unavailable", "pii sanitizer unavailable", "", "overloaded_error"));
    EXPECT_EQ(upstream_calls(), 0u);
    EXPECT_EQ(metric("zarvex_pii_sanitizer_errors_total"), 1);
    EXPECT_EQ(metric("zarvex_pii_sanitizer_blocks_total"), 1);

    // Ends the first process before another is configured. The peers stay, so the provider's
    // recorded calls continue from 0 here.
    gateway_.reset();
    start("[pii_sanitizer]\nenabled = true\nurl = \"" + refused_url() + "\"\nfailure_mode = \"fail_open\"\n");
    const RawReply open = post(kHello);
    EXPECT_EQ(open.status, 200) << open.body;
    EXPECT_EQ(upstream_body(), kHello);
}

TEST_F(PolicyRun, PreUpstreamPluginsRunInPositionOrderForTheirOrganisation) {
    // Plugin a transforms on every call, since its one reply repeats. Plugin b works through its
    // three replies, so the order of the posts below decides which of them is allowed and which
    // are blocked.
    peers_.plugin_a.script({reply(R"({"action":"transform","content":{"model":"m","messages":[{"role":"user","content":"by a"}]}})")});
    peers_.plugin_b.script({
        reply(kAllow),
        reply(R"({"action":"block","reason":"b says no"})"),
        reply(kBlock),
    });
    auto instance = [](const std::string& slug, const std::string& org, int position, const std::string& url) {
        return "[[plugins.instances]]\nslug = \"" + slug + "\"\norg_id = \"" + org +
               "\"\nstage = \"pre_upstream\"\nposition = " + std::to_string(position) +
               "\nfailure_mode = \"fail_open\"\nendpoint = \"" + url + "\"\n";
    };
    // The instances are listed out of order, position 5 before -1, so running them as configured
    // would put b ahead of a. The org-2 instance at position 0 would fall between the two if
    // organisations were not compared.
    start("[plugins]\n" + instance("second", "org-1", 5, peers_.plugin_b.url()) +
          instance("first", "org-1", -1, peers_.plugin_a.url()) +
          instance("elsewhere", "org-2", 0, peers_.plugin_other.url()));

    const RawReply r = post(kHello, {"x-request-id: req-3"});
    EXPECT_EQ(r.status, 200) << r.body << log();
    ASSERT_EQ(peers_.plugin_a.calls(), 1u);
    ASSERT_EQ(peers_.plugin_b.calls(), 1u);
    EXPECT_EQ(peers_.plugin_a.body(0),
              std::string(R"({"plugin":"first","stage":"pre_upstream","model":"m","route":"m","trace_id":"req-3","tenant":)") +
                  kTenant + R"(,"content":{"messages":[{"content":"hello","role":"user"}],"model":"m"}})");
    EXPECT_EQ(peers_.plugin_a.header("X-Zarvex-Trace-Id").value_or("<none>"), "req-3");
    // Plugin b received "by a" and not "hello": the content passes from one instance to the next,
    // and b's allow then sends a's version upstream.
    EXPECT_NE(peers_.plugin_b.body(0).find(R"("content":{"messages":[{"content":"by a","role":"user"}],"model":"m"})"),
              std::string::npos)
        << "the second instance gets what the first one left: " << peers_.plugin_b.body(0);
    EXPECT_EQ(upstream_body(), R"({"messages":[{"content":"by a","role":"user"}],"model":"m"})");

    // All instances are set to fail_open, yet the request is refused: a block is a decision, not a
    // failure, so failure_mode has no say in it.
    const RawReply reasoned = post(kHello);
    EXPECT_EQ(reasoned.status, 400);
    EXPECT_EQ(reasoned.body, refusal("plugin_blocked", "b says no", "", "invalid_request_error"));
    const RawReply plain = post(kHello);
    EXPECT_EQ(plain.body, refusal("plugin_blocked", "request blocked by plugin", "", "invalid_request_error"));
    EXPECT_EQ(upstream_calls(), 1u);

    // A key of no organisation matches no instance: none is called.
    const std::size_t a_calls = peers_.plugin_a.calls();
    const RawReply lone = post(kHello, {}, kLoneKey);
    EXPECT_EQ(lone.status, 200);
    EXPECT_EQ(upstream_body(), kHello);
    EXPECT_EQ(peers_.plugin_a.calls(), a_calls);
    EXPECT_EQ(peers_.plugin_other.calls(), 0u);
    // Plugin a transformed each of the three kUserKey requests, including the two that b went on
    // to block, so transforms reach 3 with 2 blocks while the provider saw just one of them.
    EXPECT_EQ(metric("zarvex_plugin_transforms_total"), 3);
    EXPECT_EQ(metric("zarvex_plugin_blocks_total"), 2);
}

// A reply made to a truncated preview cannot replace the whole body: the webhook and the
// plugin see the preview and their transforms are not applied; the sanitizer, whose reply
// is always content, is not called at all. Each is counted as too large, none as failed.
TEST_F(PolicyRun, AnOversizedBodyIsNeverReplacedByAPieceOfIt) {
    const std::string transform = R"({"action":"transform","content":"cut"})";
    // If any of these three replies were applied, the provider would receive "cut" in place of the
    // body, so the comparison of upstream_body() below would catch it.
    peers_.webhook.script({reply(transform)});
    peers_.plugin_a.script({reply(transform)});
    peers_.pii.script({reply(R"({"content":"cut","findings":[]})")});
    const std::string plugin = "[plugins]\n[[plugins.instances]]\nslug = \"a\"\norg_id = \"org-1\"\n"
                               "stage = \"pre_upstream\"\nposition = 0\nfailure_mode = \"fail_open\"\nendpoint = \"" +
                               peers_.plugin_a.url() + "\"\n";
    // A limit of 40 bytes is far below the body's 70000 and more. The plugin gets no limit in its
    // section, which is why the body also has to exceed the plugins' own preview size. No
    // failure_mode is set for the webhook or the sanitizer in this first run.
    start("[guardrail_webhook]\nenabled = true\nurl = \"" + peers_.webhook.url() + "\"\nmax_body_bytes = 40\n" +
          "[pii_sanitizer]\nenabled = true\nurl = \"" + peers_.pii.url() + "\"\nmax_body_bytes = 40\n" + plugin);

    // Beyond the plugins' 65536-byte preview too.
    const std::string body = R"({"model":"m","messages":[{"role":"user","content":")" + std::string(70000, 'x') + R"("}]})";
    const RawReply r = post(body);
    EXPECT_EQ(r.status, 200) << r.body << log();
    EXPECT_EQ(upstream_body(), body) << "the client's bytes go upstream unchanged";
    for (PolicyPeer* peer : {&peers_.webhook, &peers_.plugin_a}) {
        ASSERT_EQ(peer->calls(), 1u);
        // The truncated flag tells the service that it sees only a part. The content is then a
        // JSON string holding the preview, not the object that a body within the limit is sent as.
        EXPECT_EQ(peer->json(0).value("truncated", false), true) << peer->body(0).substr(0, 200);
        EXPECT_TRUE(peer->json(0)["content"].is_string());
    }
    EXPECT_EQ(peers_.pii.calls(), 0u);
    EXPECT_EQ(metric("zarvex_guardrail_webhook_transforms_total"), 0);
    EXPECT_EQ(metric("zarvex_guardrail_webhook_too_large_total"), 1);
    EXPECT_EQ(metric("zarvex_pii_too_large_total"), 1);
    EXPECT_EQ(metric("zarvex_plugin_too_large_total"), 1);
    for (const char* errors : {"zarvex_guardrail_webhook_errors_total", "zarvex_pii_sanitizer_errors_total",
                               "zarvex_plugin_errors_total"})
        EXPECT_EQ(metric(errors), 0) << errors;

    // Under fail_closed the body is refused for its size, without a call.
    gateway_.reset();
    // Only the sanitizer is configured this time, so the refusal can come from nowhere else.
    start("[pii_sanitizer]\nenabled = true\nurl = \"" + peers_.pii.url() +
          "\"\nmax_body_bytes = 40\nfailure_mode = \"fail_closed\"\n");
    const RawReply closed = post(body);
    EXPECT_EQ(closed.status, 400);
    EXPECT_EQ(closed.body, refusal("pii_content_too_large", "request body exceeds the pii sanitizer's max_body_bytes limit",
                                   "", "invalid_request_error"));
    // Peer counts span both gateways: the sanitizer has still had no call and the provider only
    // the one from the first run. The too-large metric reads 1 and not 2 because it belongs to the
    // new process.
    EXPECT_EQ(peers_.pii.calls(), 0u);
    EXPECT_EQ(upstream_calls(), 1u);
    EXPECT_EQ(metric("zarvex_pii_too_large_total"), 1);
    // A refusal for size is counted as too large and not as a block, unlike the refusal for an
    // unreachable sanitizer.
    EXPECT_EQ(metric("zarvex_pii_sanitizer_blocks_total"), 0);
}

// A 2xx reply that reads as no decision is an allow, whatever failure_mode says.
TEST_F(PolicyRun, AWebhookOrPluginReplyThatIsNoDecisionLetsTheRequestThrough) {
    // The second reply is a tripwire: if the unreadable first one were retried, which max_retries
    // = 2 leaves room for, the block would arrive and the request would not end in 200. The
    // plugin's script does the same, with a transform that lacks its content.
    peers_.webhook.script({reply(kGarbage), reply(kBlock)});
    peers_.plugin_a.script({reply(R"({"action":"transform"})"), reply(kBlock)});
    start("[guardrail_webhook]\nenabled = true\nurl = \"" + peers_.webhook.url() +
          "\"\nmax_retries = 2\nfailure_mode = \"fail_closed\"\n"
          "[plugins]\n[[plugins.instances]]\nslug = \"a\"\norg_id = \"org-1\"\nstage = \"pre_upstream\"\n"
          "position = 0\nfailure_mode = \"fail_closed\"\nendpoint = \"" + peers_.plugin_a.url() + "\"\n");
    const RawReply r = post(kHello);
    EXPECT_EQ(r.status, 200) << r.body << log();
    EXPECT_EQ(upstream_body(), kHello);
    EXPECT_EQ(peers_.webhook.calls(), 1u) << "not retried";
    EXPECT_EQ(peers_.plugin_a.calls(), 1u);
    EXPECT_EQ(metric("zarvex_guardrail_webhook_errors_total"), 0);
    EXPECT_EQ(metric("zarvex_plugin_errors_total"), 0);
    EXPECT_EQ(metric("zarvex_plugin_blocks_total"), 0);
}

// failure_mode does not apply to the restore call: the answer keeps its placeholders.
TEST_F(PolicyRun, AFailedRestoreDeliversThePlaceholdersEvenUnderFailClosed) {
    // The provider repeats the placeholder in its answer, so there is something to restore, and
    // the client must receive this very text when restoring fails.
    const std::string answer =
        R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"call <PHONE_1>","role":"assistant"}}],"id":"chatcmpl-1","model":"m","object":"chat.completion"})";
    ProviderScript placeholders;
    placeholders.pieces = {answer};
    peers_.provider.set_script(placeholders);
    peers_.pii.script({reply(R"({"content":{"model":"m","messages":[{"role":"user","content":"call <PHONE_1>"}]},"restoration_token":"tok-1"})")});
    peers_.restorer.script({status(503)});
    // In this restoration mode the caller need not ask: the post below sends no restore header,
    // and the restorer is called all the same.
    start("[pii_sanitizer]\nenabled = true\nurl = \"" + peers_.pii.url() + "\"\nrestore_url = \"" +
          peers_.restorer.url() + "\"\nrestoration = \"trusted_downstream\"\nmax_retries = 1\n"
          "failure_mode = \"fail_closed\"\n");
    const RawReply r = post(R"({"model":"m","messages":[{"role":"user","content":"call 555-0100"}]})");
    EXPECT_EQ(r.status, 200) << r.body << log();
    EXPECT_EQ(r.body, answer);
    // The first attempt plus max_retries = 1. As with the webhook, the two failed attempts add a
    // single restore error.
    EXPECT_EQ(peers_.restorer.calls(), 2u);
    EXPECT_EQ(metric("zarvex_pii_restore_errors_total"), 1);
    EXPECT_EQ(metric("zarvex_pii_restorations_total"), 0);
    EXPECT_EQ(metric("zarvex_pii_sanitizer_blocks_total"), 0);
}

TEST_F(PolicyRun, AStreamThatResponseSidePoliciesCannotServeIsRefused) {
    // Under TOML rules the [routes.advanced.guardrails] table attaches to the [[routes]] entry
    // just above it, so the rule "out" is switched off for "open" alone and still applies to "m".
    start("[guardrails]\nenabled = true\n"
          "[[guardrails.rules]]\nname = \"out\"\npattern = \"secret\"\naction = \"block\"\nstage = \"post_call\"\n"
          "[pii_sanitizer]\nenabled = true\nurl = \"" + refused_url() + "\"\ndirection = \"both\"\n",
          "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"p\" }]\n"
          "[[routes]]\nmodel = \"open\"\ntargets = [{ provider = \"p\" }]\n"
          "[routes.advanced.guardrails]\ndisable = [\"out\"]\n");

    // Output rules are checked first; the route "open" has none, so its PII leg refuses.
    struct Case {
        std::string model;
        std::string code;
        std::string message;
    };
    // The raw strings keep the backslashes in \"stream\", because refusal() inserts messages
    // unescaped and the expected body needs the quotes in their JSON form.
    const std::vector<Case> cases = {
        {"m", "guardrail_streaming_unsupported",
         R"(this model applies output guardrails, which cannot be enforced on a streamed response; retry without \"stream\": true)"},
        {"open", "pii_streaming_unsupported",
         R"(this deployment sanitizes or restores response content, which cannot be applied to a streamed response; retry without \"stream\": true)"},
    };
    for (const auto& c : cases) {
        const RawReply r = post(R"({"model":")" + c.model + R"(","stream":true,"messages":[{"role":"user","content":"hello"}]})");
        EXPECT_EQ(r.status, 400) << c.model;
        EXPECT_EQ(r.body, refusal(c.code, c.message, "stream", "invalid_request_error"));
    }
    EXPECT_EQ(upstream_calls(), 0u);
    // The sanitizer setting covers both routes, but "m" is already refused by its output rule, so
    // each counter gets one rejection and the PII one does not reach 2.
    EXPECT_EQ(metric("zarvex_guardrail_stream_rejections_total"), 1);
    EXPECT_EQ(metric("zarvex_pii_stream_rejections_total"), 1);
}

TEST_F(PolicyRun, UnderPassthroughAStreamIsServedWithoutTheResponseSide) {
    // An event stream whose text contains "secret", the very word the output rule blocks, so its
    // arrival at the client shows that the rule was not applied to the stream.
    ProviderScript events;
    events.act = ProviderScript::Act::stream;
    events.content_type = "text/event-stream";
    events.pieces = {
        "data: {\"choices\":[{\"delta\":{\"content\":\"secret\"},\"index\":0}],\"id\":\"c1\",\"object\":\"chat.completion.chunk\"}\n\n",
        "data: [DONE]\n\n"};
    peers_.provider.set_script(events);
    // Both policies need their own passthrough setting: streaming_post_call for the guardrails and
    // streaming for the sanitizer. With only one of them set, the other could still refuse the
    // stream.
    start("[guardrails]\nenabled = true\nstreaming_post_call = \"passthrough\"\n"
          "[[guardrails.rules]]\nname = \"out\"\npattern = \"secret\"\naction = \"block\"\nstage = \"post_call\"\n"
          "[pii_sanitizer]\nenabled = true\nurl = \"" + peers_.pii.url() + "\"\ndirection = \"response\"\n"
          "streaming = \"passthrough\"\n");

    const RawReply r = post(R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hello"}]})");
    EXPECT_EQ(r.status, 200) << r.body << log();
    EXPECT_NE(r.body.find("secret"), std::string::npos) << r.body;
    EXPECT_EQ(peers_.pii.calls(), 0u) << "direction response: no call on the request side, none on a stream";
}

TEST_F(PolicyRun, AnUnpricedRouteIsRefusedUnderTheBlockPolicy) {
    // The policy is passed as `top` because it is a top-level key. The route is the default one,
    // repeated only to reach the third parameter, and it names no price.
    start("", "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"p\" }]\n", "unpriced_policy = \"block\"\n");
    const RawReply r = post(kHello);
    // The refusal answers 402 and names "model" as the parameter at fault; the request stops
    // before the provider, since a call already made would have a cost that cannot be counted.
    EXPECT_EQ(r.status, 402);
    EXPECT_EQ(r.body, refusal("model_unpriced",
                              "model 'm' has no price, so its cost cannot be counted against a budget. This deployment "
                              "is configured to refuse traffic it cannot account for; set a price for this model to "
                              "serve it.",
                              "model", "insufficient_quota"));
    EXPECT_EQ(upstream_calls(), 0u);
    EXPECT_EQ(metric("zarvex_unpriced_blocks_total"), 1);
}

}  // namespace
