// The cache lookup and the response tail with the response-side steps a request brings:
// output guardrails that withhold a cache-eligible answer (the cache keeps it, the client
// gets 403, the provider's bill is still charged), and PII restoration, which keeps a
// request out of the cache altogether. Real redis-server, a scripted provider on loopback.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/config/loading.hpp"
#include "gateway/edge/headers.hpp"
#include "gateway/pipeline/cache_lookup.hpp"
#include "gateway/pipeline/response_tail.hpp"
#include "gateway/request_log/request_log.hpp"
#include "gateway/state/gateway_state.hpp"
#include "support/redis_server.hpp"
#include "support/scripted_provider.hpp"
#include "gateway/cache/loopback_sender.hpp"

namespace zarvex::gateway {
using namespace zarvex::gateway::pipeline;
namespace {

namespace asio = boost::asio;
using test::ProviderScript;
using test::ScriptedProvider;

// Requests, sends and guardrail contexts all take this path. It has static storage, so a view of
// it stays valid for the whole test.
constexpr std::string_view kPath = "/v1/chat/completions";
// The content contains "secret", which the output rule blocks, and the usage of 3 and 2 tokens is
// what the charge checks count on.
constexpr const char* kAnswer =
    R"({"choices":[{"finish_reason":"stop","index":0,"message":{"content":"the secret word","role":"assistant"}}],)"
    R"("id":"c1","model":"gpt","object":"chat.completion","usage":{"completion_tokens":2,"prompt_tokens":3,"total_tokens":5}})";

// Restores by appending a marker, so the test sees that it ran.
class MarkingRestore : public PiiRestoreStep {
public:
    asio::awaitable<std::string> restore(std::string body) override {
        ++calls;
        co_return body + " restored";
    }
    // Lets a test check that the step ran exactly once, which the marker in the body alone would
    // not show as plainly.
    int calls = 0;
};

// A response sanitizer that is down under fail_closed: the body comes back untouched and
// the answer must be refused.
class RefusingResponseLeg : public PiiRestoreStep {
public:
    asio::awaitable<std::string> restore(std::string body) override {
        // The refusal is set while restoring, so refusal() has a meaning only after restore() has
        // been awaited. Before that it is empty.
        refusal_ = policy::pii_unavailable_error();
        co_return body;
    }
    const std::optional<policy::PolicyRefusal>& refusal() const override { return refusal_; }

private:
    std::optional<policy::PolicyRefusal> refusal_;
};

// A test takes a request through lookup() and then tail(), in that order and with the same object:
// the lookup leaves the cache key in the request, and the tail stores under it. Without a key
// nothing is stored.
class ResponseTail : public ::testing::Test {
protected:
    // The work is done here and not in a constructor because ASSERT_TRUE returns from the
    // function, which a constructor does not allow.
    void SetUp() override {
        ProviderScript whole;
        whole.pieces = {kAnswer};
        provider_.set_script(whole);
        // Caching is enabled both globally and on the route. The rule has the post_call stage, so
        // it judges the provider's answer and leaves the request alone.
        const std::string config =
            "[cache]\nenabled = true\n"
            "[guardrails]\nenabled = true\n"
            "[[guardrails.rules]]\nname = \"no-secrets\"\npattern = \"secret\"\nstage = \"post_call\"\n"
            "action = \"block\"\n"
            "[[providers]]\nname = \"p\"\nkind = \"openai\"\napi_key = \"sk-p\"\napi_base = \"" +
            provider_.base() + "\"\n[[routes]]\nmodel = \"m\"\ntargets = [{ provider = \"p\" }]\n"
                               "cache = { enabled = true }\n";
        auto parsed = core::config::parse_config(config);
        ASSERT_TRUE(parsed) << parsed.error().debug();
        state::GatewayStateOptions options;
        options.background = io_.get_executor();
        // Passing the server's address gives the state a real Redis to keep cache entries in,
        // which the cache tests need.
        state_ = state::build_gateway_state(*parsed, redis_.url(), options);
        // This snapshot is held for the whole test because the requests point at a route inside
        // it.
        runtime_ = state_.current_runtime();
    }

    // A request as the pipeline has it at the cache lookup.
    std::unique_ptr<ProxiedRequest> request(const std::string& prompt) {
        // The request holds plain pointers to the fixture's state and headers, so it must not
        // outlive the fixture.
        auto req = std::make_unique<ProxiedRequest>();
        req->state = &state_;
        req->headers = &headers_;
        req->path = kPath;
        req->started = MonoClock::now();
        req->runtime = runtime_;
        req->model = "m";
        // Points at the entry in the runtime's map and does not copy it. at() throws if the
        // configuration has no such route.
        req->route = routing::ResolvedRoute(&runtime_->routes.at("m"));
        req->route_key = "m";
        // The same prompt gives a byte-identical body, which is how a second request finds the
        // entry of the first. The prompt is not escaped, so it must be plain text.
        req->upstream_body = std::make_shared<const std::string>(
            R"({"messages":[{"content":")" + prompt + R"(","role":"user"}],"model":"m"})");
        // The whole row is assigned first, since doing it after the model was set would lose the
        // model.
        req->row() = request_log::new_request_log_row();
        req->row().model = "m";
        return req;
    }

    // Turns the output rules on for one request, using the mask of route "m". Steps that do not
    // pass through here leave the optional empty, and their answers are not judged by any rule.
    void add_output_rules(ResponseSideSteps& steps) {
        const runtime::CompiledRoute& route = runtime_->routes.at("m");
        steps.output_guardrails.emplace(
            policy::OutputContext{*runtime_->guardrails, route.guardrail_mask, *state_.policy_counters, kPath});
    }

    // An empty result means the cache gave no answer and the request still has to be sent. A
    // result can also be a refusal, when a stored answer is withheld by the steps.
    std::optional<net::http::Response> lookup(ProxiedRequest& req, const ResponseSideSteps& steps) {
        std::optional<net::http::Response> answer;
        // The lambda is called at once, and its closure lives until the end of this full
        // expression. The coroutine can therefore use its captures for as long as run() is driving
        // it.
        test::run(io_, [&]() -> asio::awaitable<void> { answer = co_await lookup_cached_answer(req, steps); }());
        return answer;
    }

    // The provider's answer through the tail, with a priced model and armed charges whose
    // records land in `usage_`; a streamed body is read to its end.
    struct Answer {
        unsigned status = 0;
        std::string cache_header;
        std::string body;
    };
    // Sends the request to the scripted provider and passes the answer to the response tail with
    // the inputs filled in by hand. It does not look in the cache itself, so a test decides
    // whether lookup() comes first.
    Answer tail(ProxiedRequest& req, const ResponseSideSteps& steps) {
        Answer answer;
        test::run(io_, [&]() -> asio::awaitable<void> {
            proxy::UpstreamRequest send;
            send.body = req.upstream_body;
            send.endpoint_path = kPath;
            const auto& provider = runtime_->providers.at("p");
            // The send gets its own shared copy of the provider's settings, apart from the one in
            // the runtime.
            send.provider = std::make_shared<const core::config::ProviderConfig>(provider);
            auto sent = co_await sender_.send(std::move(send));
            // An exception is used because the ASSERT macros contain a plain return, which a
            // coroutine may not have.
            if (!sent) throw std::runtime_error("provider unreachable");
            AttemptOutcome outcome;
            outcome.response = std::move(*sent);
            FinalizeInputs in;
            in.content_type = edge::header_text(outcome.response->headers(), "content-type");
            in.protocol = proxy::translation::resolve_protocol_route(kPath, provider.kind,
                                                                     provider.role_profile_for_model(std::nullopt));
            in.observed->started = req.started;
            auto context = std::make_shared<OutcomeContext>();
            context->log = state_.request_log;
            // The copied sink shares the queue of usage_, so records() can read what the tail
            // charged.
            context->usage = usage_;
            context->buffers = std::make_shared<CaptureBufferPool>(4);
            in.observed->outcome = context;
            core::config::ModelPriceConfig price;
            price.model = "m";
            // A price of one million per million tokens is one per token, so 3 prompt and 2
            // completion tokens cost 5.0 and the expected amount can be compared exactly.
            price.input_per_mtok = 1'000'000;
            price.output_per_mtok = 1'000'000;
            in.observed->price = price;
            // Both records start empty. The tail has to fill in the cost and the token count, so
            // the expected 5.0 and 5 cannot come from this setup.
            in.observed->spend = std::make_unique<admission::UsageRecord>(admission::SpendRecord{});
            in.observed->tokens = std::make_unique<admission::UsageRecord>(admission::TokensRecord{});
            in.observed->row = req.row();
            // The address of the object inside the optional is passed, so `steps` must stay alive
            // until the tail is done. It does, because run() returns first.
            if (steps.output_guardrails) in.output_guardrails = &*steps.output_guardrails;
            in.pii_restore = steps.pii_restore;
            net::http::Response out = co_await run_response_tail(req, outcome, in);
            answer.status = out.status_code();
            // Read before the stream is taken out of the response. An absent header leaves the
            // string empty.
            const auto cache = out.headers().find("x-zarvex-cache");
            if (cache != out.headers().end()) answer.cache_header = std::string(cache->value());
            // A withheld answer and a passed one may arrive in different forms, so both a whole
            // body and a stream are turned into one string for the checks.
            if (!out.is_streamed()) {
                answer.body = out.body();
                co_return;
            }
            auto body = out.take_stream();
            for (;;) {
                net::http::StreamItem item = co_await body->next();
                // Any item other than data ends the loop, so a stream that breaks off gives a
                // short body and fails the comparison in the test.
                if (item.kind != net::http::StreamItem::Kind::Data) break;
                answer.body += item.bytes;
            }
        }());
        return answer;
    }

    // Empties the queue, so a second call does not return the same records again. It does not
    // wait: records must have been queued by the time tail() returns.
    std::vector<admission::UsageRecord> records() {
        std::vector<admission::UsageRecord> all;
        while (auto r = usage_.queue->try_pop()) all.push_back(std::move(*r));
        return all;
    }

    std::uint64_t count(metrics::Counter c) const { return state_.metrics->get(c); }

    // Comes first because the provider, the state and the usage queue are all given this context
    // or its executor. Members are destroyed in reverse order, so it goes last.
    asio::io_context io_;
    test::RedisServer redis_;
    ScriptedProvider provider_{io_};
    cache::testing::LoopbackSender sender_;
    net::http::Fields headers_;
    state::GatewayState state_;
    std::shared_ptr<const runtime::CompiledRuntime> runtime_;
    // Sixteen places are ample for the few records one request charges, so none should be lost to
    // a full queue.
    admission::UsageSink usage_{std::make_shared<admission::UsageQueue>(io_.get_executor(), 16), nullptr};
};

// Runs one prompt three times: the first fills the cache, the second shows that the rule applies
// to a hit, and the third shows what was really stored.
TEST_F(ResponseTail, AWithheldAnswerIsStoredUnredactedAndItsBillStillCharged) {
    ResponseSideSteps steps;
    add_output_rules(steps);
    auto req = request("say it");
    // A miss is expected on an empty cache, but the lookup still matters, as it sets the key that
    // the tail stores under.
    EXPECT_FALSE(lookup(*req, steps).has_value());
    ASSERT_TRUE(req->cache.exact_key.has_value());

    const Answer withheld = tail(*req, steps);
    EXPECT_EQ(withheld.status, 403u);
    // The client is told the name of the rule and nothing of the text that matched it.
    EXPECT_EQ(withheld.body,
              R"({"error":{"code":"guardrail_blocked","message":"response withheld by guardrail 'no-secrets'",)"
              R"("param":null,"type":"permission_error"}})");
    // The store is counted although the client got a 403: the rule decides what is sent, not what
    // is kept.
    EXPECT_EQ(count(metrics::Counter::cache_stores_total), 1u);

    // The provider billed 3 + 2 tokens at one dollar each.
    bool spent = false, tokens = false;
    for (const auto& record : records()) {
        // Each record of a kind overwrites the flag, so the last one decides. A missing record
        // leaves it false.
        if (auto* s = std::get_if<admission::SpendRecord>(&record)) spent = s->cost_usd == 5.0;
        if (auto* t = std::get_if<admission::TokensRecord>(&record)) tokens = t->tokens == 5;
    }
    EXPECT_TRUE(spent) << "the withheld answer's spend is charged";
    EXPECT_TRUE(tokens) << "the withheld answer's tokens are charged";

    // The cache holds the answer as the provider gave it: a hit is withheld by the same
    // rule, and served whole to a request the rule does not cover.
    auto again = request("say it");
    // No tail runs for this request, so the 403 has to come from the lookup applying the output
    // rules to the stored answer.
    auto hit = lookup(*again, steps);
    ASSERT_TRUE(hit.has_value());
    EXPECT_EQ(hit->status_code(), 403u);
    auto unguarded = request("say it");
    // With default steps no rule covers the request, so the body shows the stored entry unchanged.
    auto plain = lookup(*unguarded, ResponseSideSteps{});
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->status_code(), 200u);
    EXPECT_EQ(plain->body(), kAnswer);
    // Three requests but one send: the last two were answered without the provider.
    EXPECT_EQ(provider_.seen().size(), 1u);
}

TEST_F(ResponseTail, ARequestWithPiiRestorationIsNeitherAnsweredFromTheCacheNorStored) {
    // An entry for the very same body exists.
    auto plain = request("my name is Ada");
    // The first request carries no steps, so it is looked up, sent and stored in the ordinary way
    // and leaves the entry that the second must not use.
    EXPECT_FALSE(lookup(*plain, ResponseSideSteps{}).has_value());
    EXPECT_EQ(tail(*plain, ResponseSideSteps{}).status, 200u);
    ASSERT_EQ(count(metrics::Counter::cache_stores_total), 1u);
    // Taken after the first request's own miss, so that a later rise could come only from the
    // second one.
    const std::uint64_t misses = count(metrics::Counter::cache_misses_total);

    MarkingRestore restore;
    ResponseSideSteps steps;
    // The steps hold a plain pointer, so `restore` is declared first and outlives them.
    steps.pii_restore = &restore;
    auto req = request("my name is Ada");
    EXPECT_FALSE(lookup(*req, steps).has_value()) << "not answered from the stored entry";
    // Without a key the tail has nothing to store under, so this one condition rules out both
    // reading and storing.
    EXPECT_FALSE(req->cache.exact_key.has_value());
    EXPECT_EQ(count(metrics::Counter::cache_misses_total), misses) << "not even looked up";

    const Answer answer = tail(*req, steps);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, std::string(kAnswer) + " restored");
    // The header still says MISS although no lookup was made, so to the client it looks like any
    // other answer from the provider.
    EXPECT_EQ(answer.cache_header, "MISS");
    EXPECT_EQ(restore.calls, 1);
    EXPECT_EQ(count(metrics::Counter::cache_stores_total), 1u) << "the restored answer is not stored";
    // The second send confirms that the restored answer came from the provider and not from the
    // entry.
    EXPECT_EQ(provider_.seen().size(), 2u);
}

// No output rules are added here, so the refusal can come only from the restore step, even though
// the text contains the blocked word.
TEST_F(ResponseTail, AResponseLegThatMustRefuseAnswersTheRefusalAndTheBillIsStillCharged) {
    RefusingResponseLeg restore;
    ResponseSideSteps steps;
    steps.pii_restore = &restore;
    auto req = request("my name is Ada");
    EXPECT_FALSE(lookup(*req, steps).has_value());

    const Answer answer = tail(*req, steps);
    // Taken from the same function the step uses, so a reworded message or a changed status does
    // not break the test.
    const policy::PolicyRefusal expected = policy::pii_unavailable_error();
    EXPECT_EQ(answer.status, expected.status);
    EXPECT_NE(answer.body.find(expected.message), std::string::npos) << answer.body;
    // The step returns the body untouched, so the tail has to check the refusal and drop that body
    // rather than send what it was given.
    EXPECT_EQ(answer.body.find("secret word"), std::string::npos) << "nothing of the unrestored answer is sent";
    bool spent = false;
    for (const auto& record : records()) {
        if (auto* s = std::get_if<admission::SpendRecord>(&record)) spent = s->cost_usd == 5.0;
    }
    // The provider did its work before the refusal, so the full 5.0 is charged as it would be for
    // a delivered answer.
    EXPECT_TRUE(spent);
}

}  // namespace
}  // namespace zarvex::gateway
