// The JSON request pipeline end to end, in process: admission refusals, routing across
// failing targets, the client's dialect over every provider dialect, and the accounting of
// a response, against scripted providers on loopback.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/config/loading.hpp"
#include "core/hash/sha256.hpp"
#include "core/json/outline.hpp"
#include "core/json/pull_reader.hpp"
#include "gateway/admission/target_slots.hpp"
#include "gateway/admission/usage_recorder.hpp"
#include "gateway/pipeline/attempts.hpp"
#include "gateway/pipeline/finalize.hpp"
#include "gateway/pipeline/json_request.hpp"
#include "gateway/responses/response_registry.hpp"
#include "gateway/state/gateway_state.hpp"
#include "support/peers.hpp"
#include "support/provider_answers.hpp"
#include "support/scripted_provider.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::pipeline;
namespace {

namespace asio = boost::asio;
using test::ProviderScript;
using test::ScriptedProvider;

// A config that does not parse records a non-fatal failure with the parser's own description, and
// an empty config is returned so that the test runs on. Later failures in the same test then
// usually follow from this first one.
core::config::GatewayConfig parse(const std::string& text) {
    auto c = core::config::parse_config(text);
    EXPECT_TRUE(c) << (c ? "" : c.error().debug());
    return c ? *c : core::config::GatewayConfig{};
}

// Builds one TOML provider table. The extra text lands directly after api_base, so it has to
// consist of keys of that table, and passing it replaces the default single key: the two-key
// provider below passes an api_keys list instead. The text should end in a newline, since callers
// append further tables straight after it.
std::string provider(const std::string& name, const std::string& base, const std::string& kind = "openai",
                     const std::string& extra = "api_key = \"sk-test\"\n") {
    return "[[providers]]\nname = \"" + name + "\"\nkind = \"" + kind + "\"\napi_base = \"" + base + "\"\n" + extra;
}

// Route "m" over the providers "a" and "b", round robin, after `settings`.
std::string two_targets(const std::string& a_base, const std::string& b_base, const std::string& settings) {
    // The settings follow provider "b" directly, so they must open with a table header of their
    // own; a bare key there would be read as belonging to that provider. The order of the targets
    // fixes their indexes, which the cooldown and breaker checks use: "a" is 0 and "b" is 1.
    return provider("a", a_base) + provider("b", b_base) + settings +
           "[[routes]]\nmodel = \"m\"\nstrategy = \"round_robin\"\n"
           "targets = [{ provider = \"a\" }, { provider = \"b\" }]\n";
}

// What a client would have seen of one response, copied out so that it can be checked after the
// coroutine is gone. For a streamed response the body is the data items joined in order, and
// stream_error stays empty unless the stream ended in an error item.
struct Answer {
    unsigned status = 0;
    net::http::Fields headers;
    std::string body;
    std::string stream_error;  // the description of a streamed body's Error item
    std::string header(std::string_view name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string("<none>") : std::string(it->value());
    }
};

// A gateway state built from config text, plus a client that calls the pipeline function directly,
// with no listening socket. The state lives as long as the object, so cooldowns, breaker slots and
// counters carry over from one call to the next; several tests depend on that, and one that needs
// fresh counters builds a second Pipeline. The io_context is held by reference and must outlive
// the object.
class Pipeline {
public:
    explicit Pipeline(asio::io_context& io, const std::string& config, proxy::UpstreamPoolHooks hooks = {}) : io_(io) {
        state::GatewayStateOptions options;
        // Background work is given the executor of the test's own io_context, the one the scripted
        // providers are built on too, so it advances while a call or a sleep is running on that
        // context.
        options.background = io.get_executor();
        options.pool_hooks = std::move(hooks);
        state = state::build_gateway_state(parse(config), std::nullopt, options);
    }

    // The whole answer; with `cut_after` set, the body is dropped after that many chunks.
    Answer call(std::string_view path, const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {},
                std::optional<std::size_t> cut_after = std::nullopt) {
        Answer answer;
        // The coroutine fills the answer through a reference, so the answer is read after run has
        // returned and not before.
        test::run(io_, [&]() -> asio::awaitable<void> {
            net::http::Fields fields;
            for (const auto& [n, v] : headers) fields.insert(n, v);
            auto bytes = std::make_shared<const std::string>(body);
            net::http::Response response = co_await proxy_json_request(state, fields, bytes, path, nullptr);
            answer.status = response.status_code();
            answer.headers = response.headers();
            // A whole body is copied at once and the coroutine ends here; take_stream below is
            // reached for streamed responses alone.
            if (!response.is_streamed()) {
                answer.body = response.body();
                co_return;
            }
            auto stream = response.take_stream();
            std::size_t chunks = 0;
            for (;;) {
                // The limit is checked before the next item is asked for. With cut_after at 1 the
                // loop reads one data item and leaves without waiting for a second; with 0 the
                // stream would be dropped unread.
                if (cut_after && chunks == *cut_after) break;
                net::http::StreamItem item = co_await stream->next();
                // An error item is noted first and then ends the loop through the next line,
                // because its kind is not Data. Its text is kept out of the body, so a test can
                // compare the bytes that arrived before the failure on their own.
                if (item.kind == net::http::StreamItem::Kind::Error) answer.stream_error = item.bytes;
                if (item.kind != net::http::StreamItem::Kind::Data) break;
                answer.body += item.bytes;
                ++chunks;
            }
            // Destroying the stream inside the coroutine is how a client's departure is played:
            // after a cut the stream still has items to give. The slot and the disconnect counter
            // are checked as soon as call returns, so the stream must be gone by then.
            stream.reset();
        });
        return answer;
    }

    std::uint64_t counter(metrics::Counter c) const { return state.metrics->get(c); }

    // Public so that tests can look at the cooldowns, the breaker, the in-flight tracker and the
    // stored responses directly.
    state::GatewayState state;

private:
    asio::io_context& io_;
};

using test::chat_stream_pieces;
using test::event_stream;
using test::kChatAnswer;
using test::whole;

// Expected bodies are compared byte for byte, so the members stand in a fixed order: code,
// message, param, type. The word "null" given as code or param becomes a JSON null without quotes,
// while any other text is quoted. The message is not escaped, so it must hold no quote or
// backslash.
std::string error_body(std::string_view code, std::string_view message, std::string_view param, std::string_view type) {
    auto q = [](std::string_view v) { return v == "null" ? std::string("null") : "\"" + std::string(v) + "\""; };
    return R"({"error":{"code":)" + q(code) + R"(,"message":")" + std::string(message) + R"(","param":)" + q(param) +
           R"(,"type":")" + std::string(type) + R"("}})";
}

// ---- refusals ----------------------------------------------------------------------------

TEST(JsonPipeline, EveryRefusalBeforeTheUpstreamHasItsExactBody) {
    asio::io_context io;
    ScriptedProvider up(io);
    // The provider would answer 200, so a request that slipped past admission would show up both
    // in the status and in the provider's list of seen requests.
    up.set_script(whole(200, kChatAnswer));
    // The limits table attaches to the route declared last before it, which here is "m". Moving it
    // ahead of the route would break the config.
    Pipeline p(io, provider("a", up.base()) +
                       "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"a\" }]\n"
                       "[routes.advanced.limits]\noutput_tokens = 100\n");
    struct Case {
        std::string path;
        std::string body;
        unsigned status;
        std::string expected;
    };
    // The first two bodies are not JSON at all, while the array and the numeric model are valid
    // JSON without a usable model name, which gives a different code. In the last case max_tokens
    // is 10 and within the limit but max_output_tokens is 1e3, so each of the limit fields has to
    // be checked by itself and the message must name the one that is over.
    const std::vector<Case> cases = {
        {"/v1/chat/completions", "", 400, error_body("invalid_json", "invalid json body", "null", "invalid_request_error")},
        {"/v1/chat/completions", R"({"model":"m"} x)", 400,
         error_body("invalid_json", "invalid json body", "null", "invalid_request_error")},
        {"/v1/chat/completions", R"(["m"])", 400,
         error_body("missing_required_parameter", "missing model field", "model", "invalid_request_error")},
        {"/v1/chat/completions", R"({"model":7})", 400,
         error_body("missing_required_parameter", "missing model field", "model", "invalid_request_error")},
        {"/v1/chat/completions", R"({"model":"nope"})", 404,
         error_body("model_not_found", "no route for model 'nope'", "model", "not_found_error")},
        {"/v1/completions", R"({"model":"fake-llm"})", 404,
         error_body("null", "'fake-llm' is not served on /v1/completions", "null", "not_found_error")},
        {"/v1/chat/completions", R"({"model":"m","max_tokens":101})", 400,
         error_body("max_tokens_exceeded", "max_tokens exceeds this model's output token limit of 100", "max_tokens",
                    "invalid_request_error")},
        // Any number above the limit counts, not only integers.
        {"/v1/chat/completions", R"({"model":"m","max_completion_tokens":100.5})", 400,
         error_body("max_tokens_exceeded", "max_completion_tokens exceeds this model's output token limit of 100",
                    "max_completion_tokens", "invalid_request_error")},
        {"/v1/chat/completions", R"({"model":"m","max_tokens":10,"max_output_tokens":1e3})", 400,
         error_body("max_tokens_exceeded", "max_output_tokens exceeds this model's output token limit of 100",
                    "max_output_tokens", "invalid_request_error")},
    };
    for (const auto& c : cases) {
        const Answer a = p.call(c.path, c.body);
        EXPECT_EQ(a.status, c.status) << c.body;
        EXPECT_EQ(a.body, c.expected) << c.body;
        EXPECT_EQ(a.header("content-type"), "application/json") << c.body;
    }
    // Both counts are taken before the accepted requests below, which would raise them. A refused
    // request still counts towards requests_total although the provider saw nothing.
    EXPECT_EQ(up.seen().size(), 0u);
    EXPECT_EQ(p.counter(metrics::Counter::requests_total), cases.size());

    // At the limit, as a string, or negative: not refused.
    for (const std::string body : {R"({"model":"m","max_tokens":100})", R"({"model":"m","max_tokens":"9999"})",
                                   R"({"model":"m","max_tokens":-5000})"}) {
        EXPECT_EQ(p.call("/v1/chat/completions", body).status, 200u) << body;
    }
}

TEST(JsonPipeline, AHugeUnknownModelNameIsQuotedOnlyInPart) {
    asio::io_context io;
    // Nothing needs to listen at this address: the unknown model is refused before a target is
    // chosen.
    Pipeline p(io, provider("a", "http://127.0.0.1:1") + "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"a\" }]\n");
    // The name is 1 MiB long, and the error quotes its first 256 bytes followed by three dots, so
    // the size of the response does not grow with what the client sent.
    const std::string name(1 << 20, 'x');
    const Answer a = p.call("/v1/chat/completions", R"({"model":")" + name + R"("})");
    EXPECT_EQ(a.status, 404u);
    EXPECT_EQ(a.body, error_body("model_not_found", "no route for model '" + name.substr(0, 256) + "...'", "model",
                                 "not_found_error"));
}

TEST(JsonPipeline, KeysAreCheckedBeforeRouting) {
    asio::io_context io;
    ScriptedProvider up(io);
    up.set_script(whole(200, kChatAnswer));
    // The key allows model "m" and provider "b", yet both routes lead to provider "a". Each route
    // is therefore refused for its own reason: "n" for the model, "m" because none of its targets
    // is left for this key.
    Pipeline p(io, provider("a", up.base()) +
                       "[[virtual_keys]]\nkey = \"vk-1\"\nmodels = [\"m\"]\nproviders = [\"b\"]\n"
                       "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"a\" }]\n"
                       "[[routes]]\nmodel = \"n\"\ntargets = [{ provider = \"a\" }]\n");
    const std::vector<std::pair<std::string, std::string>> key = {{"authorization", "Bearer vk-1"}};
    EXPECT_EQ(p.call("/v1/chat/completions", R"({"model":"m"})").status, 401u);
    // Provider "a" is not allowed on this route either, so the answer also pins the order: the
    // model check speaks before the provider check.
    EXPECT_EQ(p.call("/v1/chat/completions", R"({"model":"n"})", key).body,
              error_body("model_not_allowed", "model not allowed for this key", "model", "permission_error"));
    EXPECT_EQ(p.call("/v1/chat/completions", R"({"model":"m"})", key).body,
              error_body("provider_not_allowed", "no provider on this route is allowed for this key", "model",
                         "permission_error"));
    EXPECT_EQ(up.seen().size(), 0u);
}

// ---- created responses -------------------------------------------------------------------

// A created response is recorded with the digest of the provider key its attempt sent, after
// a retry on another key too.
TEST(JsonPipeline, ACreatedResponseIsRecordedWithTheKeyItsAttemptSent) {
    asio::io_context io;
    ScriptedProvider up(io);
    const std::string keys = "api_keys = [{ key = \"sk-one\" }, { key = \"sk-two\" }]\n";
    // Both providers point at the same scripted server, so its list of seen requests runs across
    // both routes: index 0 is the call to "m", and 1 and 2 are the two attempts for "k". A base
    // backoff of 0 keeps the retry from waiting.
    Pipeline p(io, provider("a", up.base()) + provider("b", up.base(), "openai", keys) +
                       "[retry]\nbase_backoff_ms = 0\n"
                       "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"a\" }]\n"
                       "[[routes]]\nmodel = \"k\"\ntargets = [{ provider = \"b\" }]\n");
    // Looks up the stored origin by the id the client was given. Parsing runs with exceptions off,
    // so a body that is not JSON comes back as a discarded value, fails the object check and gives
    // nullopt rather than ending the test. The anonymous scope fits because these calls carry no
    // virtual key.
    auto origin_of = [&](const Answer& a) -> std::optional<responses::ResponseOrigin> {
        const auto body = nlohmann::json::parse(a.body, nullptr, false);
        if (!body.is_object() || !body.contains("id") || !body["id"].is_string()) return std::nullopt;
        return responses::lookup_response_origin(*p.state.stored_responses, responses::kAnonymousScope,
                                                 body["id"].get<std::string>());
    };
    // The key one upstream request carried, without its scheme word. If the value holds no space,
    // find gives npos, npos + 1 wraps to 0 and the whole value is returned. The at call throws on
    // a missing request, hence the count assertion before indexes 1 and 2 are used.
    auto sent_key = [&](std::size_t i) {
        for (const auto& [name, value] : up.seen().at(i).headers)
            if (name == "authorization" || name == "Authorization") return value.substr(value.find(' ') + 1);
        return std::string("<none>");
    };
    up.set_script(whole(200, kChatAnswer));
    const Answer created = p.call("/v1/responses", R"({"model":"m","input":"hello"})");
    ASSERT_EQ(created.status, 200u) << created.body;
    const auto origin = origin_of(created);
    ASSERT_TRUE(origin) << created.body;
    EXPECT_EQ(sent_key(0), "sk-test");
    EXPECT_EQ(origin->api_key_digest, core::hash::sha256_hex("sk-test"));

    // The first key is refused: the answer comes from the attempt with the other one.
    up.set_scripts({whole(401, R"({"error":{"message":"bad key"}})"), whole(200, kChatAnswer)});
    // The route has a single target, so the second attempt goes to the same provider with its
    // other key. Which key is drawn first is left open: the checks below compare the two attempts
    // with each other and then the digest with the later one, instead of naming "sk-one" or
    // "sk-two".
    const Answer rotated = p.call("/v1/responses", R"({"model":"k","input":"hello"})");
    ASSERT_EQ(rotated.status, 200u) << rotated.body;
    const auto second = origin_of(rotated);
    ASSERT_TRUE(second) << rotated.body;
    // One request from the first call and two from this one.
    ASSERT_EQ(up.seen().size(), 3u);
    EXPECT_NE(sent_key(1), sent_key(2));
    EXPECT_EQ(second->api_key_digest, core::hash::sha256_hex(sent_key(2)));
}

// ---- the upstream body -------------------------------------------------------------------

TEST(JsonPipeline, AnUnchangedBodyGoesUpstreamAsItsOwnBytes) {
    asio::io_context io;
    ScriptedProvider up(io);
    up.set_script(whole(200, kChatAnswer));
    Pipeline p(io, provider("a", up.base()) + "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"a\" }]\n");
    // The uneven spacing and the line break are the point: parsing and writing the document again
    // would lose them, so equality with what the provider saw proves that the client's bytes were
    // forwarded. The target names no model of its own, so no member has to be rewritten.
    const std::string body = "{ \"model\" : \"m\",\n  \"messages\": [{\"role\":\"user\",\"content\":\"x\"}] }";
    const Answer a = p.call("/v1/chat/completions", body);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, kChatAnswer);
    EXPECT_EQ(a.header("x-zarvex-provider"), "a");
    EXPECT_EQ(a.header("x-zarvex-target"), "m");
    EXPECT_EQ(a.header("x-zarvex-model"), "m");
    EXPECT_EQ(a.header("x-zarvex-cache"), "MISS");
    ASSERT_EQ(up.seen().size(), 1u);
    EXPECT_EQ(up.seen()[0].body, body);
}

TEST(JsonPipeline, ABodyWithARepeatedMemberGoesUpstreamInItsParsedForm) {
    asio::io_context io;
    ScriptedProvider up(io);
    up.set_script(whole(200, kChatAnswer));
    Pipeline p(io, provider("a", up.base()) + "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"a\" }]\n");
    // Each pair is the client's body and the body expected upstream. The last of the repeated
    // members wins and the members come out sorted by name, as in the second pair, where "content"
    // moves ahead of "role". That pair also begins with model "n", which has no route, so its 200
    // shows that the last model was the one routed.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"model":"m","temperature":1,"temperature":0.5})", R"({"model":"m","temperature":0.5})"},
        // In a nested object too, and the last "model" is the one routed.
        {R"({"model":"n","messages":[{"role":"user","content":"a","content":"b"}],"model":"m"})",
         R"({"messages":[{"content":"b","role":"user"}],"model":"m"})"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Answer a = p.call("/v1/chat/completions", cases[i].first);
        EXPECT_EQ(a.status, 200u) << cases[i].first;
        // The provider's list grows over the calls, so request i is at index i once there are i +
        // 1 of them. The assertion guards the indexed read below.
        ASSERT_EQ(up.seen().size(), i + 1);
        EXPECT_EQ(up.seen()[i].body, cases[i].second);
    }
}

// ---- attempts ----------------------------------------------------------------------------

TEST(JsonPipeline, AFailingTargetIsRetriedElsewhereAndCooledDown) {
    asio::io_context io;
    ScriptedProvider bad(io), good(io);
    bad.set_script(whole(503, R"({"error":"busy"})"));
    good.set_script(whole(200, kChatAnswer));
    // No cooldown table is given, so the default length applies, and it has to outlast the three
    // calls for the target to stay parked.
    Pipeline p(io, two_targets(bad.base(), good.base(),
                               "[retry]\nbase_backoff_ms = 0\n"));
    for (int i = 0; i < 3; ++i) {
        const Answer a = p.call("/v1/chat/completions", R"({"model":"m"})");
        EXPECT_EQ(a.status, 200u);
        EXPECT_EQ(a.header("x-zarvex-provider"), "b");
    }
    // One failure, then the parked target is skipped.
    EXPECT_EQ(bad.seen().size(), 1u);
    EXPECT_EQ(good.seen().size(), 3u);
    // Out of three calls, the single one that met the failing target needed a second attempt.
    EXPECT_EQ(p.counter(metrics::Counter::retries_total), 1u);
    EXPECT_EQ(p.counter(metrics::Counter::cooldowns_tripped_total), 1u);
    // A slot is named by the route key and the target's index in that route; "m" with 0 is
    // provider "a".
    EXPECT_TRUE(admission::is_target_cooling(p.state.target_cooldowns.get(), "m", 0));
    EXPECT_EQ(p.state.in_flight->total_in_flight(), 0u);
}

TEST(JsonPipeline, TheBreakerOpensOnAFailingTargetAndLetsAProbeThroughLater) {
    asio::io_context io;
    ScriptedProvider bad(io), good(io);
    bad.set_script(whole(500, R"({"error":"down"})"));
    good.set_script(whole(200, kChatAnswer));
    // The cooldown is set to 0 seconds so that it cannot hide the target; what keeps the second
    // call away from it is the breaker alone. With a threshold of 1 the first 500 opens the slot.
    Pipeline p(io, two_targets(bad.base(), good.base(),
                               "[retry]\nbase_backoff_ms = 0\n[cooldown]\nbase_secs = 0\n"
                               "[breaker]\nenabled = true\nfailure_threshold = 1\nopen_secs = 1\n"));
    EXPECT_EQ(p.call("/v1/chat/completions", R"({"model":"m"})").status, 200u);
    EXPECT_EQ(p.counter(metrics::Counter::breaker_opened_total), 1u);
    EXPECT_FALSE(admission::breaker_allows(p.state.circuit_breaker.get(), "m", 0));
    EXPECT_EQ(p.call("/v1/chat/completions", R"({"model":"m"})").status, 200u);
    EXPECT_EQ(bad.seen().size(), 1u) << "an open target is not tried";

    // After the open period the slot is half-open: a probe goes through and closes it.
    test::run(io, []() -> asio::awaitable<void> { co_await test::sleep_for(std::chrono::milliseconds(1100)); });
    bad.set_script(whole(200, kChatAnswer));
    std::size_t to_bad = 0;
    // Round robin spreads the two calls over both targets once the slot admits a probe, so one of
    // them must land on "a". The comparison binds tighter than the addition, so each call adds 0
    // or 1.
    for (int i = 0; i < 2; ++i) to_bad += p.call("/v1/chat/completions", R"({"model":"m"})").header("x-zarvex-provider") == "a";
    EXPECT_EQ(to_bad, 1u);
    EXPECT_EQ(p.counter(metrics::Counter::breaker_closed_total), 1u);
    EXPECT_TRUE(admission::breaker_allows(p.state.circuit_breaker.get(), "m", 0));
}

TEST(JsonPipeline, WhenEveryAttemptFailsTheClientGetsTheLastUpstreamAnswer) {
    asio::io_context io;
    ScriptedProvider a(io), b(io);
    a.set_script(whole(503, R"({"error":"a busy"})"));
    b.set_script(whole(503, R"({"error":"b busy"})"));
    Pipeline p(io, two_targets(a.base(), b.base(),
                               "[retry]\nbase_backoff_ms = 0\n[cooldown]\nbase_secs = 0\n"));
    // Three attempts allowed, two targets: the third finds none left and the last
    // answer, not "no target selected", reaches the client.
    const Answer answer = p.call("/v1/chat/completions", R"({"model":"m"})");
    EXPECT_EQ(answer.status, 503u);
    // Either body is accepted because the test does not fix which target goes first; what matters
    // is that a provider's own answer arrives unchanged.
    EXPECT_TRUE(answer.body == R"({"error":"a busy"})" || answer.body == R"({"error":"b busy"})") << answer.body;
    // Cooldowns are 0 here, so it is not parking that stops the third attempt: a target already
    // tried in this request is not tried again. That attempt sends nothing but still counts as a
    // retry, hence 2 requests and 2 retries.
    EXPECT_EQ(a.seen().size() + b.seen().size(), 2u);
    EXPECT_EQ(p.counter(metrics::Counter::retries_total), 2u);
    EXPECT_EQ(p.state.in_flight->total_in_flight(), 0u);
}

TEST(JsonPipeline, AnUpstreamAnswerIsNotHiddenByALaterSendError) {
    asio::io_context io;
    ScriptedProvider a(io);
    a.set_script(whole(503, R"({"error":"a busy"})"));
    // Nothing is expected to listen on loopback port 1, so connecting to "dead" fails without an
    // HTTP answer. When "a" is tried first, the later connection error must not replace the 503
    // already in hand.
    Pipeline p(io, provider("a", a.base()) + provider("dead", "http://127.0.0.1:1") +
                       "[retry]\nbase_backoff_ms = 0\n[cooldown]\nbase_secs = 0\n"
                       "[[routes]]\nmodel = \"m\"\nstrategy = \"round_robin\"\n"
                       "targets = [{ provider = \"a\" }, { provider = \"dead\" }]\n");
    const Answer answer = p.call("/v1/chat/completions", R"({"model":"m"})");
    EXPECT_EQ(answer.status, 503u);
    EXPECT_EQ(answer.body, R"({"error":"a busy"})");

    // Nobody ever answered: the send error is the answer.
    Pipeline only_dead(io, provider("dead", "http://127.0.0.1:1") + "[retry]\nbase_backoff_ms = 0\n"
                                                                     "[[routes]]\nmodel = \"m\"\n"
                                                                     "targets = [{ provider = \"dead\" }]\n");
    const Answer failed = only_dead.call("/v1/chat/completions", R"({"model":"m"})");
    EXPECT_EQ(failed.status, 502u);
    EXPECT_NE(failed.body.find("\"type\":\"overloaded_error\""), std::string::npos) << failed.body;
    EXPECT_EQ(only_dead.counter(metrics::Counter::upstream_errors_total), 1u);
}

TEST(JsonPipeline, ARequestThatTranslationRefusesIsTheClientsFaultNotTheTargets) {
    asio::io_context io;
    ScriptedProvider up(io);
    up.set_script(whole(200, kChatAnswer));
    // The threshold of 1 and the 60 second open period make the check strict: if the refused
    // translation were charged to the target even once, the breaker would open and the good
    // request at the end could not be served.
    Pipeline p(io, provider("a", up.base()) +
                       "[breaker]\nenabled = true\nfailure_threshold = 1\nopen_secs = 60\n"
                       "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"a\" }]\n");
    const Answer a = p.call("/v1/chat/completions", R"({"model":"m","cache_control":{"enabled":true}})");
    EXPECT_EQ(a.status, 400u);
    EXPECT_NE(a.body.find(R"("code":"prompt_cache_unsupported")"), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(R"("param":"cache_control")"), std::string::npos) << a.body;
    // The refusal happens while the request is being put into the provider's form, before anything
    // is sent.
    EXPECT_EQ(up.seen().size(), 0u);
    EXPECT_FALSE(admission::is_target_cooling(p.state.target_cooldowns.get(), "m", 0));
    EXPECT_TRUE(admission::breaker_allows(p.state.circuit_breaker.get(), "m", 0));
    // Retried like a send error (here no other target is left), and the loop's end is that
    // of a send error.
    EXPECT_EQ(p.counter(metrics::Counter::retries_total), 1u);
    EXPECT_EQ(p.counter(metrics::Counter::upstream_errors_total), 1u);
    // The next good request is served by the same target.
    EXPECT_EQ(p.call("/v1/chat/completions", R"({"model":"m"})").status, 200u);
}

TEST(JsonPipeline, ComplexityTiersKeepTheirSlotsUnderTheRouteTheyUse) {
    asio::io_context io;
    ScriptedProvider small(io), large(io);
    small.set_script(whole(503, R"({"error":"busy"})"));
    large.set_script(whole(200, kChatAnswer));
    // The tiers table belongs to route "m", whose own target "l" is not what the short request
    // uses. The first tier takes input up to 40 bytes, and the second has no bound and takes the
    // rest. With no retries allowed, the small tier's 503 goes straight to the client.
    Pipeline p(io, provider("s", small.base()) + provider("l", large.base()) +
                       "[retry]\nmax_retries = 0\n"
                       "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"l\" }]\n"
                       "[routes.params._zarvex_complexity]\ntiers = [{ name = \"short\", max_input_bytes = 40, route = "
                       "\"small\" }, { name = \"long\", route = \"large\" }]\n"
                       "[[routes]]\nmodel = \"small\"\ntargets = [{ provider = \"s\" }]\n"
                       "[[routes]]\nmodel = \"large\"\ntargets = [{ provider = \"l\" }]\n");
    // This body is 13 bytes in all, so it falls in the "short" tier.
    EXPECT_EQ(p.call("/v1/chat/completions", R"({"model":"m"})").status, 503u);
    ASSERT_EQ(small.seen().size(), 1u);
    EXPECT_EQ(small.seen()[0].body, R"({"model":"small"})") << "the tier's route names the model upstream";
    // Index 0 means provider "s" under "small" but provider "l" under "m". Filing the failure
    // under the name the client sent would park a target that did not fail.
    EXPECT_TRUE(admission::is_target_cooling(p.state.target_cooldowns.get(), "small", 0));
    EXPECT_FALSE(admission::is_target_cooling(p.state.target_cooldowns.get(), "m", 0));
    // This body is 52 bytes in all, past the bound of 40, so it goes to "large".
    const Answer big = p.call("/v1/chat/completions", R"({"model":"m","messages":"a long enough prompt text"})");
    EXPECT_EQ(big.status, 200u) << "the other tier's target is not parked by the first one's failure";
}

// ---- dialects ----------------------------------------------------------------------------

constexpr const char* kAnthropicAnswer =
    R"({"content":[{"text":"hi","type":"text"}],"id":"msg_1","model":"claude","role":"assistant",)"
    R"("stop_reason":"end_turn","type":"message","usage":{"input_tokens":3,"output_tokens":1}})";

// The same answer as the whole one above, as server-sent events. Each piece is one complete event,
// ending in its blank line. The usage is split as in the Messages stream format: 3 input tokens
// come in message_start, and the final output count of 1 comes in message_delta.
std::vector<std::string> anthropic_stream_pieces() {
    return {
        "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\","
        "\"role\":\"assistant\",\"model\":\"claude\",\"content\":[],\"usage\":{\"input_tokens\":3,\"output_tokens\":0}}}\n\n",
        "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
        "{\"type\":\"text\",\"text\":\"\"}}\n\n",
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
        "\"text_delta\",\"text\":\"hi\"}}\n\n",
        "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n",
        "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
        "\"usage\":{\"output_tokens\":1}}\n\n",
        "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
    };
}

// A string member read as it stands gives what the JSON reader decodes, escapes or not.
TEST(JsonPipeline, AnOutlinedStringIsWhatTheReaderDecodes) {
    // Raw JSON tokens, quotes included. Among them are an empty string, one preceded by
    // whitespace, UTF-8 bytes standing as they are, a surrogate pair, and a backslash escaped
    // right before the closing quote, where a naive search for the end would run on.
    const std::string_view values[] = {
        R"("gpt-4o-mini")", R"("")",          " \n\t\"spaced\"", R"("a\"b")",   R"("back\\slash")",
        R"("\u00e9t\u00e9")", "\"caf\xc3\xa9\"", R"("\ud83d\ude00")", R"("tab\tnew\nline\/")", R"("x\\")",
    };
    for (std::string_view value : values) {
        // The opening brace, the quoted name and the colon take 9 bytes, so the value, with any
        // whitespace before it, starts at offset 9. The member behind it holds quotes of its own,
        // so reading past the value's end would change the result.
        const std::string doc = std::string(R"({"model":)") + std::string(value) + R"(,"n":"\"q\""})";
        // The document must pass the outline first: assign_outlined_string is tried here on text
        // already known to be well formed.
        ASSERT_TRUE(core::json::outline_document(doc, 64)) << value;
        core::json::PullReader reader(std::string_view(doc).substr(9));
        const std::string read(reader.read_string().value());
        // Written into an empty text and over one that holds something already, long or short.
        for (std::string into : {std::string(), std::string("x"), std::string(40, 'y')}) {
            assign_outlined_string(into, doc, 9);
            EXPECT_EQ(into, read) << value;
        }
    }
}

// The members the pipeline acts on are those a lookup of each name finds.
TEST(JsonPipeline, TheActedOnMembersAreThoseEachLookupFinds) {
    // The documents cover repeated names, names that occur only in a nested object, names that
    // differ by a letter or by case, a name written with an escape, and roots that are empty or no
    // object at all.
    const std::string_view docs[] = {
        R"({"model":"m","messages":[],"stream":true})",
        R"({"stream":false,"model":"a","model":"b","stream":true,"cache_control":{},"stream_options":{}})",
        R"({"messages":[{"model":"inner","stream":true}],"user":"u"})",
        R"({"modelx":"m","strea":1,"cache_controls":1,"stream_option":{},"Model":"M"})",
        R"({"m\u006fdel":"escaped","stream_options":null,"stream_options":{"include_usage":true}})",
        R"({})",
        R"([{"model":"m"}])",
        R"("model")",
    };
    for (std::string_view doc : docs) {
        auto outline = core::json::outline_document(doc, 64);
        ASSERT_TRUE(outline) << doc;
        // The four members are gathered in one call, and outline->find is the reference for each.
        // The test thus also holds the two to the same choice among repeated members, without
        // saying here which one that is.
        const ActedOnMembers members = acted_on_members(*outline);
        EXPECT_EQ(members.model, outline->find("model")) << doc;
        EXPECT_EQ(members.stream, outline->find("stream")) << doc;
        EXPECT_EQ(members.cache_control, outline->find("cache_control")) << doc;
        EXPECT_EQ(members.stream_options, outline->find("stream_options")) << doc;
    }
}

TEST(JsonPipeline, EveryClientDialectIsAnsweredInItsOwnFormWholeAndStreamed) {
    struct Case {
        std::string kind;  // provider kind
        std::string path;  // client endpoint
        std::string whole_marker;
        std::string stream_marker;
    };
    // Each row pairs a provider dialect with a client endpoint. The markers are typical of the
    // client's dialect, so an answer passed on untranslated would fail wherever the two differ.
    const std::vector<Case> cases = {
        {"openai", "/v1/chat/completions", "\"object\":\"chat.completion\"", "chat.completion.chunk"},
        {"openai", "/v1/messages", "\"type\":\"message\"", "event: message_start"},
        {"anthropic", "/v1/chat/completions", "\"object\":\"chat.completion\"", "chat.completion.chunk"},
        {"anthropic", "/v1/messages", "\"type\":\"message\"", "event: message_start"},
        {"anthropic", "/v1/responses", "\"object\":\"response\"", "response.output_text.delta"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.path);
        // A fresh context, provider and gateway for each row, so that nothing left by one dialect
        // pair can affect the next.
        asio::io_context io;
        ScriptedProvider up(io);
        Pipeline p(io, provider("a", up.base(), c.kind) + "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"a\" }]\n");
        // The closing brace is left off on purpose: the whole call adds it, and the streamed call
        // adds the stream member before it. The Responses endpoint takes its prompt as input, the
        // other two as messages.
        const std::string request = c.path == "/v1/responses"
                                        ? R"({"model":"m","input":"hello")"
                                        : R"({"model":"m","max_tokens":10,"messages":[{"role":"user","content":"hello"}])";
        const bool anthropic = c.kind == "anthropic";
        up.set_script(whole(200, anthropic ? kAnthropicAnswer : kChatAnswer));
        const Answer w = p.call(c.path, request + "}");
        EXPECT_EQ(w.status, 200u);
        EXPECT_NE(w.body.find(c.whole_marker), std::string::npos) << w.body;
        // Apart from the envelope, the answer's text has to survive the translation.
        EXPECT_NE(w.body.find("hi"), std::string::npos) << w.body;

        up.set_script(event_stream(anthropic ? anthropic_stream_pieces() : chat_stream_pieces()));
        const Answer st = p.call(c.path, request + R"(,"stream":true})");
        EXPECT_EQ(st.status, 200u);
        EXPECT_EQ(st.header("content-type"), "text/event-stream");
        EXPECT_NE(st.body.find(c.stream_marker), std::string::npos) << st.body;
        // Checked after a stream read to its end; the next test checks the same for one that is
        // dropped.
        EXPECT_EQ(p.state.in_flight->total_in_flight(), 0u);
    }
}

TEST(JsonPipeline, AClientLeavingMidStreamFreesTheSlotAndCountsTheDisconnect) {
    asio::io_context io;
    ScriptedProvider up(io);
    // The 20 ms pacing keeps the stream unfinished when the client leaves after its first chunk.
    up.set_script(event_stream(chat_stream_pieces(), std::chrono::milliseconds(20)));
    Pipeline p(io, provider("a", up.base()) + "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"a\" }]\n");
    const Answer a = p.call("/v1/chat/completions", R"({"model":"m","stream":true})", {}, 1);
    // The status was settled before the client left, so the departure shows in the counter and not
    // in the response.
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(p.state.in_flight->total_in_flight(), 0u);
    EXPECT_EQ(p.counter(metrics::Counter::client_disconnects_total), 1u);
}

// A provider that starts a stream and then sends nothing: the stream is cut once no byte
// came for the bound between body bytes, and its slot is freed; with a whole answer that
// stalls mid-body (an Anthropic answer to a chat request, read whole to be translated)
// the client gets the upstream failure. The bound is set short through the pool's seam.
TEST(JsonPipeline, AnUpstreamSilentMidBodyIsCutAndFreesTheSlot) {
    asio::io_context io;
    ScriptedProvider up(io);
    proxy::UpstreamPoolHooks hooks;
    hooks.body_idle_timeout = std::chrono::milliseconds(200);
    // One scripted server plays both providers: "a" answers in the client's own dialect and can be
    // passed through as it arrives, while "c" has to be translated.
    Pipeline p(io,
               provider("a", up.base()) + provider("c", up.base(), "anthropic") +
                   "[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"a\" }]\n"
                   "[[routes]]\nmodel = \"claude\"\ntargets = [{ provider = \"c\" }]\n",
               std::move(hooks));
    // The message names the upstream URL and the bound, so the expected text is built from the
    // address the scripted server really has.
    const std::string silence = "no body byte from " + up.base("/v1/chat/completions") + " for 200ms";
    up.set_script(test::lockstep_stream(chat_stream_pieces()));  // never released
    const Answer streamed = p.call("/v1/chat/completions", R"({"model":"m","stream":true})");
    // The head and the first piece had already gone out when the provider fell silent, so the
    // status stays 200 and the failure can reach the client only as an error item in the stream.
    EXPECT_EQ(streamed.status, 200u);
    EXPECT_EQ(streamed.body, chat_stream_pieces().front());
    EXPECT_EQ(streamed.stream_error, silence);
    EXPECT_EQ(p.state.in_flight->total_in_flight(), 0u);

    // The first piece is the beginning of a JSON object and the brace that would end it is held
    // back. The content type is changed so that this is taken for a whole answer and not for an
    // event stream.
    ProviderScript stalled = test::lockstep_stream({R"({"id":"msg_1","type":"message",)", "}"});
    stalled.content_type = "application/json";
    up.set_script(stalled);
    // From here on the local name hides the helper function of the same name, so whole(...) cannot
    // be called further down in this test. Nothing had been sent to the client when the read timed
    // out, so this time the status can carry the failure.
    const Answer whole = p.call("/v1/chat/completions", R"({"model":"claude"})");
    EXPECT_EQ(whole.status, 502u) << whole.body;
    EXPECT_NE(whole.body.find("no body byte from " + up.base("/v1/messages") + " for 200ms"), std::string::npos)
        << whole.body;
    EXPECT_EQ(p.state.in_flight->total_in_flight(), 0u);
}

TEST(Finalization, AnAnswerRefusedAfterTheProviderBilledItIsStillCharged) {
    // This test calls the finalizer directly and builds by hand the request record the pipeline
    // would pass to it. The io_context is never run; the queue needs its executor, and the records
    // are popped from the queue by the test itself.
    asio::io_context io;
    admission::UsageSink usage;
    usage.queue = std::make_shared<admission::UsageQueue>(io.get_executor(), 8);
    auto tracker = std::make_shared<routing::InFlightTracker>();
    ObservedRequest observed;
    observed.started = MonoClock::now();
    auto outcome = std::make_shared<OutcomeContext>();
    outcome->usage = usage;
    observed.outcome = outcome;
    // Prices are per million tokens: 1 dollar for input and 2 for output.
    core::config::ModelPriceConfig price;
    price.input_per_mtok = 1.0;
    price.output_per_mtok = 2.0;
    observed.price = price;
    // Both records start out with default contents. Finalizing fills in the cost and the token
    // count from the answer's usage and puts them on the queue.
    observed.spend = std::make_unique<admission::UsageRecord>(admission::SpendRecord{});
    observed.tokens = std::make_unique<admission::UsageRecord>(admission::TokensRecord{});
    observed.row.model = "m";
    // Takes slot 0 of route "m" and hands it to the record, which owns it from here on. The
    // assertion below shows that it is held, so the later 0 means it was released and not that it
    // was never taken.
    observed.inflight = routing::acquire_inflight(tracker, "m", 0);
    ASSERT_EQ(tracker->total_in_flight(), 1u);

    // The provider's answer goes in for its usage alone: the client receives the 403 body, with
    // the default message because no text was given. The record is moved in, so its slot can be
    // freed by the time the checks run.
    net::http::Response r = refuse_billed_answer(edge::api_errors::response_withheld_by_plugin(std::nullopt),
                                                 kChatAnswer, std::move(observed));
    EXPECT_EQ(r.status_code(), 403u);
    EXPECT_EQ(r.body(), error_body("plugin_blocked", "response withheld by plugin", "null", "permission_error"));
    EXPECT_EQ(tracker->total_in_flight(), 0u);
    // The spend record is queued ahead of the token record, and the checks rely on that order.
    auto spend = usage.queue->try_pop();
    auto tokens = usage.queue->try_pop();
    ASSERT_TRUE(spend && tokens);
    ASSERT_TRUE(std::holds_alternative<admission::SpendRecord>(*spend));
    // The answer reports 3 input and 1 output tokens: 3 at 1 dollar plus 1 at 2 dollars per
    // million makes 0.000005 dollars, and 4 tokens in total.
    EXPECT_DOUBLE_EQ(std::get<admission::SpendRecord>(*spend).cost_usd, (3 * 1.0 + 1 * 2.0) / 1e6);
    ASSERT_TRUE(std::holds_alternative<admission::TokensRecord>(*tokens));
    EXPECT_EQ(std::get<admission::TokensRecord>(*tokens).tokens, 4u);
}

// ---- the loop's arithmetic ---------------------------------------------------------------

TEST(AttemptLoop, TheKeyPickDrawsOverTheWeightOfTheKeysNotCooling) {
    // With key 1 cooling, the candidate weights add up to 3. A fraction of 0.7 gives 2.1, past the
    // first key's share of 2, and 0.6 gives 1.8, still inside it. The result is an index into the
    // full list, so the second candidate is reported as 2 and not 1. A fraction of exactly 1.0
    // stays on the last candidate instead of running off the end.
    const std::vector<std::uint32_t> weights = {2, 2, 1};
    const std::vector<std::uint8_t> second_cooling = {0, 1, 0};
    // Candidates 0 (weight 2) and 2 (weight 1): a fraction of 0.7 falls on key 2.
    EXPECT_EQ(pick_api_key(weights, second_cooling, 0.7), 2u);
    EXPECT_EQ(pick_api_key(weights, second_cooling, 0.6), 0u);
    EXPECT_EQ(pick_api_key(weights, second_cooling, 1.0), 2u);
    // Every key cooling: all are candidates again.
    const std::vector<std::uint8_t> all = {1, 1, 1};
    // All weights count again, 5 in total: 0.5 gives 2.5, which falls into the second key's range
    // from 2 to 4.
    EXPECT_EQ(pick_api_key(weights, all, 0.5), 1u);
    // When all weights are zero there is no weight to draw over, so the keys share the range
    // evenly: of two keys, the second begins at exactly 0.5.
    const std::vector<std::uint32_t> zero = {0, 0};
    const std::vector<std::uint8_t> none = {0, 0};
    EXPECT_EQ(pick_api_key(zero, none, 0.49), 0u);
    EXPECT_EQ(pick_api_key(zero, none, 0.5), 1u);
}

TEST(AttemptLoop, BackoffAndCooldownLengths) {
    // The base is doubled once per attempt index, limited by the third argument and scaled by the
    // fraction, with the remainder cut off. Index 0 gives 100 * 0.5 = 50, and index 3 gives 800 *
    // 0.999 = 799.2, so 799.
    EXPECT_EQ(backoff_delay_ms(0, 100, 2000, 0.5), 50u);
    EXPECT_EQ(backoff_delay_ms(3, 100, 2000, 0.999), 799u);
    EXPECT_EQ(backoff_delay_ms(20, 1, UINT64_MAX, 1.0), 32768u) << "the exponent stops at 15";
    // A base of 0 stays 0 at every index, which is what the pipeline tests rely on to retry
    // without waiting.
    EXPECT_EQ(backoff_delay_ms(2, 0, 2000, 0.9), 0u);
    // Doubling this base would overflow 64 bits; the result is held at the maximum and does not
    // wrap round to a short delay.
    EXPECT_EQ(backoff_delay_ms(63, UINT64_MAX, UINT64_MAX, 1.0), UINT64_MAX);
    // Without a requested length the base of 5 applies. A requested length is kept between the
    // base and the cap: 120 passes, 1 is raised to 5 and 9999 is lowered to 300.
    EXPECT_EQ(cooldown_secs(std::nullopt, 5, 300), 5u);
    EXPECT_EQ(cooldown_secs(120, 5, 300), 120u);
    EXPECT_EQ(cooldown_secs(1, 5, 300), 5u);
    EXPECT_EQ(cooldown_secs(9999, 5, 300), 300u);
}

TEST(VariantDispatch, AVariantsTargetsKeepTheirSlotsUnderTheRouteKeyAndTheVariant) {
    asio::io_context io;
    ScriptedProvider busy(io), good(io);
    busy.set_script(whole(503, R"({"error":"busy"})"));
    ProviderScript slow = whole(200, kChatAnswer);
    slow.head_delay = std::chrono::milliseconds(5);  // a latency sample above 0 ms
    good.set_script(slow);
    // The client's model "auto" has one tier without a bound, so each request moves on to
    // "tiered". There the draw must land on "first" for the checks to hold, hence its weight of
    // 1000: had "second" been drawn at once, the busy provider would not have been called and no
    // slot would be parked. With a threshold of 1, its one 503 both cools the slot and opens the
    // breaker.
    Pipeline p(io, provider("busy", busy.base()) + provider("good", good.base()) +
                       "[retry]\nbase_backoff_ms = 0\n"
                       "[breaker]\nenabled = true\nfailure_threshold = 1\nopen_secs = 60\n"
                       "[[routes]]\nmodel = \"auto\"\ntargets = [{ provider = \"good\" }]\n"
                       "[routes.params._zarvex_complexity]\ntiers = [{ name = \"all\", route = \"tiered\" }]\n"
                       "[[routes]]\nmodel = \"tiered\"\nvariants = ["
                       "{ name = \"first\", weight = 1000, targets = [{ provider = \"busy\" }] }, "
                       "{ name = \"second\", targets = [{ provider = \"good\" }] }]\n");
    const Answer a = p.call("/v1/chat/completions", R"({"model":"auto"})");
    ASSERT_EQ(a.status, 200u) << a.body;
    // The header names the variant that answered, not the one drawn first.
    EXPECT_EQ(a.header("x-zarvex-variant"), "second");
    // Under the route the tier chose, where the variant's balancer reads its latencies.
    EXPECT_TRUE(admission::is_target_cooling(p.state.target_cooldowns.get(), "tiered::first", 0));
    EXPECT_FALSE(admission::breaker_allows(p.state.circuit_breaker.get(), "tiered::first", 0));
    // Neither the bare route nor the client's model name may hold the slot; a failure recorded
    // there would not be found when the variant's targets are looked up.
    EXPECT_FALSE(admission::is_target_cooling(p.state.target_cooldowns.get(), "tiered", 0));
    EXPECT_FALSE(admission::is_target_cooling(p.state.target_cooldowns.get(), "auto::first", 0));
    EXPECT_TRUE(admission::breaker_allows(p.state.circuit_breaker.get(), "tiered::second", 0));
    // The successful attempt's latency feeds the second variant's statistics.
    const auto latencies = p.state.in_flight->latency_stats_for_targets("tiered::second", 1);
    ASSERT_EQ(latencies.size(), 1u);
    EXPECT_GT(latencies[0], 0.0);
    EXPECT_EQ(p.state.in_flight->total_in_flight(), 0u);
}

}  // namespace
}  // namespace zarvex::gateway

