// The upstream send against scripted providers on loopback: what each provider kind
// receives (URL, headers, body), what the send returns for whole and streamed answers and
// for scripted faults, key checks, the egress attempt loop with member bookkeeping (silent
// members included), cancellation and back-pressure.

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "proxy/send/upstream_send.hpp"
#include "proxy/upstream/egress.hpp"
#include "proxy/upstream/upstream_test_util.hpp"
#include "support/scripted_provider.hpp"
#include "support/until.hpp"

namespace zarvex::test {
namespace {

using namespace std::chrono_literals;
using core::config::ProviderConfig;
using core::config::ProviderKind;
using core::config::TimeoutConfig;
using proxy::EgressProxySample;
using proxy::SendFailure;
using proxy::UpstreamRequest;
using Act = ProviderScript::Act;

// The arguments run in the reverse order of TimeoutConfig, which takes connect_secs first. Tests
// mostly vary the request deadline, so make_pool(1) gives a one-second request deadline and keeps
// ten seconds for connecting.
std::shared_ptr<proxy::UpstreamClientPool> make_pool(std::uint64_t request_secs = 60, std::uint64_t connect_secs = 10) {
    proxy::UpstreamPoolHooks hooks;
    hooks.lookup = test_lookup();
    // A new EgressPolicyCell goes into each pool, and tests that compare member counts from zero
    // build a new pool for each scenario instead of resetting one.
    return proxy::new_upstream_pool(TimeoutConfig{connect_secs, request_secs},
                                    std::make_shared<proxy::EgressPolicyCell>(), hooks);
}

// A pool whose client settings inject `headers` into every upstream request.
std::shared_ptr<proxy::UpstreamClientPool> make_pool_injecting(std::map<std::string, std::string> headers) {
    // Deadlines stay at make_pool's defaults here; tests that need a short deadline call make_pool
    // directly and inject no headers.
    auto pool = make_pool();
    core::config::ClientConfig settings;
    settings.injected_headers = std::move(headers);
    proxy::set_client_config(*pool, settings);
    return pool;
}

// Each call builds a separate ProviderConfig, even for equal arguments. The default name "prov" is
// part of the error texts that the key checks compare, and the name is also the first field of the
// egress samples, so changing it changes expectations elsewhere.
std::shared_ptr<const ProviderConfig> provider(ProviderKind kind, std::string base, std::string name = "prov",
                                               std::vector<std::string> proxies = {}) {
    auto p = std::make_shared<ProviderConfig>();
    p->name = std::move(name);
    p->kind = kind;
    p->api_base = std::move(base);
    p->egress_proxies = std::move(proxies);
    return p;
}

proxy::SharedBytes bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Leaving the key out sends "sk-test"; a request without a key has to pass std::nullopt
// explicitly. The model, by contrast, is unset by default, so the model named in the body is not
// overridden. Executor, client settings, body facts and route are left as they are for the tests
// to fill in.
UpstreamRequest request_for(std::shared_ptr<const ProviderConfig> p, std::string_view path, std::string body,
                            std::optional<std::string> key = "sk-test", std::optional<std::string> model = std::nullopt,
                            HeaderList forwarded = {}) {
    UpstreamRequest r;
    r.body = bytes(std::move(body));
    r.api_key = std::move(key);
    r.upstream_model = std::move(model);
    r.endpoint_path = path;
    r.forwarded_headers = std::move(forwarded);
    r.provider = std::move(p);
    return r;
}

// The body read chunk by chunk; the error text when reading fails.
awaitable<std::pair<std::string, std::optional<std::string>>> read_chunks(net::HttpResponse& res,
                                                                         std::size_t* pieces = nullptr) {
    std::string body;
    for (;;) {
        // A read has three outcomes: an error, a chunk, or an empty optional that marks the end of
        // the body. On an error the text gathered so far is returned with it, which lets the reset
        // case check what arrived before the cut.
        auto chunk = co_await proxy::next_upstream_chunk(res);
        if (!chunk) co_return std::make_pair(body, std::optional<std::string>(chunk.error().display()));
        if (!*chunk) break;
        body += **chunk;
        // Counts reads that brought data, not the end marker, so a caller can tell a body that
        // arrived in parts from one delivered at once.
        if (pieces) ++*pieces;
    }
    co_return std::make_pair(body, std::optional<std::string>());
}

// Scripts are made outside the coroutines: GCC 12 refuses braced lists inside them.
ProviderScript whole_script(std::string answer, unsigned status = 200, HeaderList headers = {}) {
    // The whole answer is a single piece, and status and headers can be set for answers such as
    // 429 with Retry-After. The act is left at the script's default.
    ProviderScript s;
    s.status = status;
    s.headers = std::move(headers);
    s.pieces = {std::move(answer)};
    return s;
}

// One piece is made per event, so the same event list serves a complete stream (Act::stream) and
// one that is cut off (Act::reset).
ProviderScript event_script(Act act, std::vector<std::string> events) {
    ProviderScript s;
    s.act = act;
    s.content_type = "text/event-stream";
    s.pieces = std::move(events);
    s.gap = std::chrono::milliseconds(20);
    return s;
}

using Samples = std::vector<EgressProxySample>;

// Sends `req` and reads its answer whole: the one request `up` saw of it, or none, a failure
// added under `name`.
awaitable<std::optional<SeenRequest>> send_and_see(const std::shared_ptr<proxy::UpstreamClientPool>& pool,
                                                   ScriptedProvider& up, UpstreamRequest req, const char* name) {
    // Clearing first makes the count below refer to this send alone, since tests reuse one
    // provider for all their cases.
    up.clear_seen();
    auto res = co_await proxy::send_upstream(pool, std::move(req));
    if (!res) {
        // Failures are recorded with ADD_FAILURE and an empty return because the ASSERT macros of
        // GoogleTest contain a plain return, which a coroutine does not allow. Callers see nullopt
        // and go on to their next case without reporting the failure again.
        ADD_FAILURE() << name << ": " << res.error().display();
        co_return std::nullopt;
    }
    // The answer is read to its end before the recorded requests are examined, so no case leaves a
    // half-read response behind for the next one.
    auto body = co_await proxy::read_upstream_body(*res);
    EXPECT_TRUE(body.ok()) << name;
    // Exactly one request is required: zero would mean the answer did not come from this provider,
    // and two would mean the send repeated itself. Checking the size also protects the front()
    // below.
    if (up.seen().size() != 1u) {
        ADD_FAILURE() << name << ": " << up.seen().size() << " requests";
        co_return std::nullopt;
    }
    co_return up.seen().front();
}

using Send = NoEnvironmentProxies;

// Runs a table of requests through one pool and compares the complete request at the provider:
// method, target, headers and body. The table covers both bodies that must be translated and
// bodies that must pass through byte for byte.
TEST_F(Send, WhatEachProviderKindReceives) {
    asio::io_context ctx;
    ScriptedProvider up(ctx);
    auto pool = make_pool_injecting({{"x-gw", "zarvex"}});
    // Both headers are forwarded with every case, but only the Anthropic cases expect
    // anthropic-beta to arrive; traceparent is expected by all of them. A header missing from a
    // case's list is therefore as much a part of the check as one that is present.
    const HeaderList trace = {{"traceparent", "00-aa-bb-01"}, {"anthropic-beta", "b1"}};
    // The model "alias" must not reach a provider when the case sets a model of its own. For the
    // first case it becomes "gpt-4o", and the rewritten body comes out with its keys in
    // alphabetical order: messages before model, content before role.
    const std::string chat = R"({"model":"alias","messages":[{"role":"user","content":"hi"}]})";

    struct Case {
        const char* name;
        ProviderKind kind;
        // Bases with and without a trailing slash must join the same way: "/" with "/v1/responses"
        // gives "/v1/responses", and "/v1beta/" gives "/v1beta/models/..." with no doubled slash.
        std::string base_path;  // appended to the provider's address
        std::string endpoint;
        std::string body;
        std::optional<std::string> key;
        // When unset, the model in the client's body is used, which for Gemini means it ends up in
        // the URL path.
        std::optional<std::string> model;
        std::string target;
        HeaderList headers;
        // Left empty, as in the interactions case, it turns the body comparison off; it does not
        // mean that an empty body is expected.
        std::string sent;  // the body the provider received
    };
    // Translation moves data as well as renaming it. In "gemini streamed" the model and
    // "stream":true leave the body and become "gemini-2.5-pro:streamGenerateContent?alt=sse" in
    // the target. In "anthropic from chat" the client gave no max_tokens, so 1024 is written in,
    // and the string "hi" becomes a text block. In "gemini client model" the slash, question mark
    // and equals sign turn into %2F, %3F and %3D, so the text cannot add path segments or a query.
    const std::vector<Case> cases = {
        {"openai chat", ProviderKind::openai, "", "/v1/chat/completions", chat, "sk-o", "gpt-4o",
         "/v1/chat/completions",
         {{"content-type", "application/json"}, {"authorization", "Bearer sk-o"}, {"x-gw", "zarvex"},
          {"traceparent", "00-aa-bb-01"}},
         R"({"messages":[{"content":"hi","role":"user"}],"model":"gpt-4o"})"},
        // Nothing to change: the client's own bytes, spacing and key order included.
        {"openai responses", ProviderKind::openai, "/", "/v1/responses", R"({ "model": "gpt-4o", "input": "hi" })",
         std::nullopt, "gpt-4o", "/v1/responses",
         {{"content-type", "application/json"}, {"x-gw", "zarvex"}, {"traceparent", "00-aa-bb-01"}},
         R"({ "model": "gpt-4o", "input": "hi" })"},
        {"anthropic from chat", ProviderKind::anthropic, "", "/v1/chat/completions", chat, "sk-a", "claude-x",
         "/v1/messages",
         {{"content-type", "application/json"}, {"x-api-key", "sk-a"}, {"anthropic-version", "2023-06-01"},
          {"x-gw", "zarvex"}, {"traceparent", "00-aa-bb-01"}, {"anthropic-beta", "b1"}},
         R"({"max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x"})"},
        {"anthropic messages", ProviderKind::anthropic, "", "/v1/messages",
         R"({"model":"claude-x","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})", std::nullopt,
         "claude-x", "/v1/messages",
         {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}, {"x-gw", "zarvex"},
          {"traceparent", "00-aa-bb-01"}, {"anthropic-beta", "b1"}},
         R"({"model":"claude-x","max_tokens":5,"messages":[{"role":"user","content":"hi"}]})"},
        {"gemini streamed", ProviderKind::gemini_native, "/v1beta/", "/v1/chat/completions",
         R"({"model":"alias","stream":true,"messages":[{"role":"user","content":"hi"}]})", "g-key", "gemini-2.5-pro",
         "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse",
         {{"content-type", "application/json"}, {"x-goog-api-key", "g-key"}, {"x-gw", "zarvex"},
          {"traceparent", "00-aa-bb-01"}},
         R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}]})"},
        // The client's model text stays one path segment.
        {"gemini client model", ProviderKind::gemini_native, "", "/v1/chat/completions",
         R"({"model":"x/../../v1/files?a=b","messages":[]})", "g-key", std::nullopt,
         "/models/x%2F..%2F..%2Fv1%2Ffiles%3Fa%3Db:generateContent",
         {{"content-type", "application/json"}, {"x-goog-api-key", "g-key"}, {"x-gw", "zarvex"},
          {"traceparent", "00-aa-bb-01"}},
         R"({"contents":[]})"},
        {"interactions", ProviderKind::gemini_interactions, "/v1beta", "/v1/chat/completions", chat, "g-key",
         "gemini-i", "/v1beta/interactions",
         {{"content-type", "application/json"}, {"x-goog-api-key", "g-key"}, {"x-gw", "zarvex"},
          {"traceparent", "00-aa-bb-01"}},
         ""},
        {"openrouter drops /v1", ProviderKind::openrouter, "/api/v1", "/v1/chat/completions", chat, "sk-r", "m",
         "/api/v1/chat/completions",
         {{"content-type", "application/json"}, {"authorization", "Bearer sk-r"}, {"x-gw", "zarvex"},
          {"traceparent", "00-aa-bb-01"}},
         R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})"},
        {"azure", ProviderKind::azure_openai, "/openai", "/v1/chat/completions", chat, "az", "dep",
         "/openai/chat/completions",
         {{"content-type", "application/json"}, {"api-key", "az"}, {"x-gw", "zarvex"},
          {"traceparent", "00-aa-bb-01"}},
         R"({"messages":[{"content":"hi","role":"user"}],"model":"dep"})"},
        {"embeddings keep their path", ProviderKind::openai, "", "/v1/embeddings", R"({"input":"x","model":"e"})",
         "sk-o", std::nullopt, "/v1/embeddings",
         {{"content-type", "application/json"}, {"authorization", "Bearer sk-o"}, {"x-gw", "zarvex"},
          {"traceparent", "00-aa-bb-01"}},
         R"({"input":"x","model":"e"})"},
    };
    // Each case started when awaited, then twice at the call on the caller's executor: the
    // URL is joined, then kept prepared per provider base and path and taken as kept.
    run(ctx, [&]() -> awaitable<void> {
        // Requests hold only a pointer to this executor, so it is kept in the outer coroutine's
        // frame, where it outlives every send awaited below.
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        // Ten cases in three passes make thirty exchanges on the same pool. The expectations do
        // not change between passes, so anything the pool keeps from an earlier one must not alter
        // a later request.
        for (const bool at_call : {false, true, true}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(at_call ? "started at the call" : "started when awaited");
                auto req = request_for(provider(c.kind, up.base(c.base_path)), c.endpoint, c.body, c.key, c.model, trace);
                // A null executor means that the exchange starts only when the send is awaited; a
                // non-null one lets it start during the call itself.
                req.executor = at_call ? &executor : nullptr;
                const auto got = co_await send_and_see(pool, up, std::move(req), c.name);
                if (!got) continue;
                const auto& seen = *got;
                EXPECT_EQ(seen.method, "POST") << c.name;
                EXPECT_EQ(seen.target, c.target) << c.name;
                // The complete lists are compared, so an extra header fails the case just as a
                // missing one does.
                EXPECT_EQ(seen.headers, c.headers) << c.name;
                if (!c.sent.empty()) {
                    EXPECT_EQ(seen.body, c.sent) << c.name;
                }
            }
        }
    });
}

// A caller that loaded the pool's client settings for its request lends them: the send
// builds its headers from those, and loads the pool's own only when none were lent.
TEST_F(Send, ClientSettingsLentByTheCallerShapeTheHeaders) {
    // Pool and lent settings give the same header name different values, so the x-gw value that
    // arrives tells which of the two the send read.
    asio::io_context ctx;
    ScriptedProvider up(ctx);
    auto pool = make_pool_injecting({{"x-gw", "pool"}});
    core::config::ClientConfig lent;
    lent.injected_headers = {{"x-gw", "lent"}, {"x-lent", "1"}};
    const std::string chat = R"({"model":"m","messages":[]})";
    struct Case {
        const char* name;
        // A plain pointer to settings owned by the test. The object is declared outside the
        // coroutine and so stays alive for the whole send, as the lender has to ensure.
        const core::config::ClientConfig* lent;
        HeaderList headers;
    };
    const std::vector<Case> cases = {
        {"none lent", nullptr,
         {{"content-type", "application/json"}, {"authorization", "Bearer sk-test"}, {"x-gw", "pool"}}},
        {"lent", &lent,
         {{"content-type", "application/json"}, {"authorization", "Bearer sk-test"}, {"x-gw", "lent"},
          {"x-lent", "1"}}},
    };
    run(ctx, [&]() -> awaitable<void> {
        for (const auto& c : cases) {
            auto req = request_for(provider(ProviderKind::openai, up.base()), "/v1/chat/completions", chat);
            req.client_config = c.lent;
            const auto got = co_await send_and_see(pool, up, std::move(req), c.name);
            if (!got) continue;
            EXPECT_EQ(got->headers, c.headers) << c.name;
        }
    });
}

// The facts of the caller's parse, kept by the request or lent by a caller that keeps them,
// are read alike: what the provider receives is the same either way, and as shaping's own
// parse makes it when the facts are true. Facts that claim a stream the body does not have
// show that they were read (the usage ask is written in).
TEST_F(Send, BodyFactsLentByTheCallerShapeAsTheirCopy) {
    // Sends each body three times, with no facts, with a copy inside the request and with a
    // pointer to the caller's facts, and compares what arrives. The copied and the lent form must
    // always match; whether they match the first send depends on the facts being true.
    asio::io_context ctx;
    ScriptedProvider up(ctx);
    auto pool = make_pool();
    struct Case {
        ProviderKind kind;
        const char* path;
        std::string body;
        std::optional<std::string> model;
        bool claim_stream = false;  // the facts say "stream" is true
    };
    // The bodies cover a plain chat, a replaced model, a stream without usage options, a stream
    // whose client declined usage, a messages body for each of two provider kinds, and last the
    // false claim. That last body is the same as the first, so only the facts can account for a
    // different result.
    const std::vector<Case> cases = {
        {ProviderKind::openai, "/v1/chat/completions", R"({"model":"m","messages":[]})", std::nullopt},
        {ProviderKind::openai, "/v1/chat/completions", R"({"model":"m","messages":[]})", "other"},
        {ProviderKind::openai, "/v1/chat/completions", R"({"model":"m","stream":true,"messages":[]})", std::nullopt},
        {ProviderKind::openai, "/v1/chat/completions",
         R"({"model":"m","stream":true,"stream_options":{"include_usage":false},"messages":[]})", std::nullopt},
        {ProviderKind::anthropic, "/v1/messages", R"({"model":"m","max_tokens":5,"messages":[]})", std::nullopt},
        {ProviderKind::openai, "/v1/messages", R"({"model":"m","max_tokens":5,"messages":[]})", std::nullopt},
        {ProviderKind::openai, "/v1/chat/completions", R"({"model":"m","messages":[]})", std::nullopt, true},
    };
    run(ctx, [&]() -> awaitable<void> {
        for (const auto& c : cases) {
            const std::string name = std::string(c.path) + " " + c.body;
            proxy::ParsedBodyFacts facts = proxy::read_body_facts(c.body);
            // The body itself has no "stream" member. If the send ignored the supplied facts and
            // parsed the body again, the result would equal the first send and the EXPECT_NE below
            // would fail.
            if (c.claim_stream) facts.stream = true;
            std::vector<SeenRequest> seen;
            // The way number is also the index into seen: 0 without facts, 1 with the copy, 2 with
            // the lent pointer.
            for (int way = 0; way < 3; ++way) {  // none, kept, lent
                auto req = request_for(provider(c.kind, up.base()), c.path, c.body, "sk-test", c.model);
                if (way == 1) req.body_facts = facts;
                // Only the address is stored, so facts has to outlive the send. It is declared one
                // scope further out and lives through all three ways.
                if (way == 2) req.lent_body_facts = &facts;
                auto got = co_await send_and_see(pool, up, std::move(req), name.c_str());
                if (got) seen.push_back(std::move(*got));
            }
            // A failed send pushes nothing, which would shift the later entries to the wrong
            // index. The comparison is skipped then, and send_and_see has already recorded the
            // failure.
            if (seen.size() != 3u) continue;
            EXPECT_EQ(seen[2].target, seen[1].target) << name;
            EXPECT_EQ(seen[2].headers, seen[1].headers) << name;
            EXPECT_EQ(seen[2].body, seen[1].body) << name;
            if (c.claim_stream) {
                EXPECT_NE(seen[1].body, seen[0].body) << name;
            } else {
                EXPECT_EQ(seen[1].body, seen[0].body) << name;
            }
        }
    });
}

// The key goes with each request: a key that changed (reloaded, or another of the
// provider's keys) is what the very next request carries to the same provider, whose URL the
// send keeps prepared, whichever way the exchange starts.
TEST_F(Send, EachRequestCarriesItsOwnKey) {
    // Runs a sequence of keys against the same two providers, so that base and path stay fixed and
    // the key is the only thing that changes between neighbouring requests to one provider.
    asio::io_context ctx;
    ScriptedProvider up(ctx);
    auto pool = make_pool();
    const auto p = provider(ProviderKind::openai, up.base());
    const auto anthropic = provider(ProviderKind::anthropic, up.base());
    struct Case {
        std::shared_ptr<const ProviderConfig> provider;
        std::optional<std::string> key;
        // Not looked at when the case has no key; the wanted list is then empty.
        std::pair<std::string, std::string> expected;  // the key's header
    };
    // The order matters. A 63-character key follows two short ones, a request without any key
    // follows the long one, and then the first key returns. A header left over from the previous
    // request, in part or whole, would show up at one of these steps.
    const std::vector<Case> cases = {
        {p, "sk-first", {"authorization", "Bearer sk-first"}},
        {p, "sk-second", {"authorization", "Bearer sk-second"}},
        {p, "sk-" + std::string(60, 'r'), {"authorization", "Bearer sk-" + std::string(60, 'r')}},
        {p, std::nullopt, {}},
        {p, "sk-first", {"authorization", "Bearer sk-first"}},
        {anthropic, "a-1", {"x-api-key", "a-1"}},
        {anthropic, "a-2", {"x-api-key", "a-2"}},
    };
    run(ctx, [&]() -> awaitable<void> {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        for (const bool at_call : {false, true}) {
            for (const auto& c : cases) {
                auto req = request_for(c.provider, "/v1/chat/completions", "{}", c.key);
                req.executor = at_call ? &executor : nullptr;
                const auto got = co_await send_and_see(pool, up, std::move(req), "send");
                if (!got) continue;
                // Both key header names are collected whichever provider is addressed, so a key
                // sent under the wrong name, or sent twice, fails the comparison too.
                std::vector<std::pair<std::string, std::string>> keys;
                for (const auto& h : got->headers) {
                    if (h.first == "authorization" || h.first == "x-api-key") keys.push_back(h);
                }
                // With no key the wanted list is empty, which makes a missing header the expected
                // result rather than a header with an empty value.
                const auto want = c.key ? std::vector<std::pair<std::string, std::string>>{c.expected}
                                        : std::vector<std::pair<std::string, std::string>>{};
                EXPECT_EQ(keys, want) << (c.key ? *c.key : "no key");
            }
        }
    });
}

// A route the caller resolved is the one the send goes by: the same request as the send's
// own resolution when it is that one, another when it says otherwise (a system-only role
// profile rewrites the developer turn; an Anthropic upstream takes a messages body as it is).
TEST_F(Send, ARouteResolvedByTheCallerIsTheOneSentBy) {
    // Sends each body three times: without a route, with the route the send would resolve itself,
    // and with a deliberately different one. The first two must agree and the third must differ,
    // which shows that the supplied route is really used.
    asio::io_context ctx;
    ScriptedProvider up(ctx);
    auto pool = make_pool();
    struct Case {
        ProviderKind kind;
        const char* path;
        std::string body;
        bool other_upstream;  // the other route names another upstream dialect, not a role profile
    };
    const std::vector<Case> cases = {
        {ProviderKind::openai, "/v1/chat/completions",
         R"({"model":"m","messages":[{"role":"developer","content":"x"},{"role":"user","content":"y"}]})", false},
        {ProviderKind::openai, "/v1/messages",
         R"({"model":"m","max_tokens":5,"system":"s","messages":[{"role":"user","content":"y"}]})", true},
    };
    run(ctx, [&]() -> awaitable<void> {
        for (const auto& c : cases) {
            const std::string name = std::string(c.path) + " " + c.body;
            const auto p = provider(c.kind, up.base());
            // The role profile is looked up with no model because the requests below carry no
            // upstream_model either; path and kind are also those of the request, so this is meant
            // to equal the send's own resolution.
            const auto own = proxy::translation::resolve_protocol_route(c.path, c.kind, p->role_profile_for_model(std::nullopt));
            auto other = own;
            if (c.other_upstream) other.upstream = proxy::translation::WireProtocol::Messages;
            else other.role_profile = core::config::RoleProfile::system_only;
            // Guards the test itself: if the changed route happened to equal the resolved one, the
            // third send would prove nothing.
            EXPECT_NE(own, other);
            std::vector<SeenRequest> seen;
            for (int way = 0; way < 3; ++way) {  // none, its own, another
                auto req = request_for(p, c.path, c.body);
                if (way == 1) req.route = own;
                if (way == 2) req.route = other;
                auto got = co_await send_and_see(pool, up, std::move(req), name.c_str());
                if (got) seen.push_back(std::move(*got));
            }
            if (seen.size() != 3u) continue;
            EXPECT_EQ(seen[1].target, seen[0].target) << name;
            EXPECT_EQ(seen[1].body, seen[0].body) << name;
            // Only the body is required to differ, as that is where both a new role profile and a
            // new upstream dialect take effect; the target is not compared for this send.
            EXPECT_NE(seen[2].body, seen[0].body) << name;
        }
    });
}

// Sends without a key through the normal and the raw entry point. A refusal must come back as a
// config error with nothing recorded at the provider, while the kinds that can do without a key
// must get exactly one request through.
TEST_F(Send, KeyChecksComeBeforeAnyNetwork) {
    asio::io_context ctx;
    ScriptedProvider up(ctx);
    auto pool = make_pool();
    struct Case {
        ProviderKind kind;
        bool raw;
        std::string error;  // empty: sent without a key
    };
    // Whether a key is needed depends on the entry point as well as the kind: groq without a key
    // is refused on the normal path but passes on the raw one, whereas ollama_cloud is refused on
    // both.
    const std::vector<Case> cases = {
        {ProviderKind::groq, false, "config error: hosted provider 'prov' requires a resolved api key"},
        {ProviderKind::gemini_native, false, "config error: hosted provider 'prov' requires a resolved api key"},
        {ProviderKind::falcon, false, "config error: hosted provider 'prov' requires a resolved api key"},
        {ProviderKind::openrouter, false, "config error: openrouter provider 'prov' requires a resolved api key"},
        {ProviderKind::ollama_cloud, false, "config error: ollama_cloud provider 'prov' requires a resolved api key"},
        {ProviderKind::ollama_cloud, true, "config error: ollama_cloud provider 'prov' requires a resolved api key"},
        {ProviderKind::groq, true, ""},
        {ProviderKind::openai, false, ""},
        {ProviderKind::vertex, false, ""},
    };
    run(ctx, [&]() -> awaitable<void> {
        for (const auto& c : cases) {
            up.clear_seen();
            const auto p = provider(c.kind, up.base());
            // Both branches below assign res; the starting value is there because one variable has
            // to take the result of either call.
            proxy::UpstreamResult res = core::CoreError::config("unset");
            if (c.raw) {
                // No key is set on the raw request, which makes it the counterpart of the nullopt
                // key in the other branch.
                proxy::RawUpstreamRequest raw;
                raw.provider = p;
                raw.endpoint_path = "/v1/audio/transcriptions";
                raw.content_type = "multipart/form-data; boundary=xyz";
                raw.body = bytes("--xyz--\r\n");
                res = co_await proxy::send_upstream_raw(pool, std::move(raw));
            } else {
                res = co_await proxy::send_upstream(pool, request_for(p, "/v1/chat/completions", "{}", std::nullopt));
            }
            if (c.error.empty()) {
                EXPECT_TRUE(res.ok()) << core::config::provider_kind_display_name(c.kind);
                // Has to stop the test here, because the lines below index the first recorded
                // request.
                CO_ASSERT(up.seen().size() == 1u);
                for (const auto& [name, value] : up.seen()[0].headers) EXPECT_NE(name, "authorization");
                if (c.raw) {
                    EXPECT_EQ(up.seen()[0].target, "/audio/transcriptions");  // groq's base carries the version
                    EXPECT_EQ(up.seen()[0].body, "--xyz--\r\n");
                }
            } else {
                CO_ASSERT(!res.ok());
                EXPECT_EQ(res.error().display(), c.error);
                EXPECT_EQ(proxy::send_failure(res.error()), SendFailure::refused);
                // The refusal alone would not show when it happened; an empty record shows that it
                // came before a request was sent.
                EXPECT_TRUE(up.seen().empty());
            }
        }
    });
}

// One exchange per dialect and script, and what the send and the body reads return: the same
// whether the exchange starts when the send is awaited or at the call, on the caller's executor.
TEST_F(Send, AnswersAndFaultsPerDialect) {
    // Plays the same five scripts for every dialect and both ways of starting. An HTTP status such
    // as 429 or 503 is still a successful send that the caller can read, while a late head is a
    // failed send, and a reset after the head is a successful send whose body read then fails.
    asio::io_context ctx;
    ScriptedProvider up(ctx);
    // One second is the deadline that the slow script runs into. It is waited out once per dialect
    // and start mode, four times two, so about eight seconds of this test are spent waiting.
    auto pool = make_pool(1);
    struct Dialect {
        const char* name;
        ProviderKind kind;
        std::string endpoint;
        std::string request;
        std::string answer;
        // At least two events are needed: the streamed case expects two or more chunks, and the
        // reset case expects only the first event to arrive.
        std::vector<std::string> events;
    };
    // The Gemini events end in CRLF pairs and the others in bare newlines. The streamed text is
    // compared with the joined events byte for byte, so the line endings must arrive unchanged.
    const std::vector<Dialect> dialects = {
        {"chat", ProviderKind::openai, "/v1/chat/completions", R"({"model":"m","messages":[]})",
         R"({"id":"c1","object":"chat.completion","choices":[]})",
         {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", "data: [DONE]\n\n"}},
        {"responses", ProviderKind::openai, "/v1/responses", R"({"model":"m","input":"x"})",
         R"({"id":"r1","object":"response","output":[]})",
         {"event: response.created\ndata: {\"type\":\"response.created\"}\n\n",
          "event: response.completed\ndata: {\"type\":\"response.completed\"}\n\n"}},
        {"messages", ProviderKind::anthropic, "/v1/messages", R"({"model":"m","max_tokens":1,"messages":[]})",
         R"({"id":"msg_1","type":"message","content":[]})",
         {"event: message_start\ndata: {\"type\":\"message_start\"}\n\n",
          "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"}},
        {"gemini", ProviderKind::gemini_native, "/v1/chat/completions", R"({"model":"m","messages":[]})",
         R"({"candidates":[]})", {"data: {\"candidates\":[]}\r\n\r\n", "data: {\"candidates\":[]}\r\n\r\n"}},
    };
    const std::vector<unsigned> statuses = {429, 503};
    const HeaderList retry_after = {{"Retry-After", "7"}};
    const std::string busy = R"({"error":{"message":"busy"}})";
    ProviderScript slow;
    slow.head_delay = std::chrono::minutes(10);  // far beyond request_secs
    run(ctx, [&]() -> awaitable<void> {
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        for (const bool at_call : {false, true}) {
            for (const auto& d : dialects) {
                SCOPED_TRACE(at_call ? "started at the call" : "started when awaited");
                // An ordinary function that returns the awaitable, not a coroutine of its own.
                // With an executor set the exchange can therefore start while send() is being
                // called, before the result is awaited.
                const auto send = [&](UpstreamRequest r) {
                    r.executor = at_call ? &executor : nullptr;
                    return proxy::send_upstream(pool, std::move(r));
                };
                const auto p = provider(d.kind, up.base());
                std::string joined;
                for (const auto& e : d.events) joined += e;

                // Whole.
                up.set_script(whole_script(d.answer));
                auto res = co_await send(request_for(p, d.endpoint, d.request, "k", "m"));
                CO_ASSERT(res.ok());
                EXPECT_EQ(res->status(), 200u) << d.name;
                auto body = co_await proxy::read_upstream_body(*res);
                // If the read fails, the error text takes the place of the body, so the failed
                // comparison prints the reason.
                EXPECT_EQ(body.ok() ? *body : body.error().display(), d.answer) << d.name;

                // Streamed: every event arrives, piece by piece.
                up.set_script(event_script(Act::stream, d.events));
                // The earlier response has been read to its end before res is assigned again; each
                // of the following steps does the same.
                res = co_await send(request_for(p, d.endpoint, d.request, "k", "m"));
                CO_ASSERT(res.ok());
                EXPECT_EQ(res->headers()["content-type"], "text/event-stream") << d.name;
                std::size_t pieces = 0;
                auto [streamed, stream_error] = co_await read_chunks(*res, &pieces);
                EXPECT_EQ(streamed, joined) << d.name;
                EXPECT_FALSE(stream_error.has_value()) << d.name;
                EXPECT_GE(pieces, 2u) << d.name;

                // 429 with Retry-After and 503: returned as they are, bodies readable.
                for (unsigned status : statuses) {
                    up.set_script(whole_script(busy, status, retry_after));
                    res = co_await send(request_for(p, d.endpoint, d.request, "k", "m"));
                    CO_ASSERT(res.ok());
                    // The send does not turn an error status into an error result; the caller gets
                    // the status, the headers and the body to act on.
                    EXPECT_EQ(res->status(), status) << d.name;
                    EXPECT_EQ(res->headers()["retry-after"], "7") << d.name;
                    body = co_await proxy::read_upstream_body(*res);
                    EXPECT_EQ(body.ok() ? *body : "", busy) << d.name;
                }

                // Reset mid-stream: the head and the first event arrive, then a transport error.
                up.set_script(event_script(Act::reset, d.events));
                res = co_await send(request_for(p, d.endpoint, d.request, "k", "m"));
                CO_ASSERT(res.ok());
                auto [partial, cut] = co_await read_chunks(*res);
                // Exactly the first event: nothing that was received before the reset is lost, and
                // nothing of the second event appears.
                EXPECT_EQ(partial, d.events.front()) << d.name;
                CO_ASSERT(cut.has_value());
                EXPECT_TRUE(cut->starts_with("upstream error: ")) << *cut;
                // The error names the provider's address, so a cut stream can be traced to the
                // upstream it came from.
                EXPECT_TRUE(has(*cut, up.base())) << *cut;

                // A head later than request_secs: the deadline's error.
                up.set_script(slow);
                res = co_await send(request_for(p, d.endpoint, d.request, "k", "m"));
                CO_ASSERT(!res.ok());
                // The "1s" in the text is the request_secs given to make_pool above, so the two
                // have to be changed together.
                EXPECT_EQ(res.error().display(), "upstream error: upstream request timed out after 1s") << d.name;
                EXPECT_EQ(proxy::send_failure(res.error()), SendFailure::timeout);
            }
        }
    }, 60s);
}

// Lets the provider offer far more than the reader takes, checks that writing stalls, and then
// drains the body to show that the pause lost nothing.
TEST_F(Send, ALargeBodyFlowsAsFastAsItIsRead) {
    asio::io_context ctx;
    ScriptedProvider up(ctx);
    auto pool = make_pool();
    // 32 shifted left by 20 is 33,554,432 bytes, or 32 MiB.
    constexpr std::size_t total = 32u << 20;
    ProviderScript large;
    large.act = Act::large;
    large.content_type = "text/event-stream";
    large.large_bytes = total;
    up.set_script(large);
    run(ctx, [&]() -> awaitable<void> {
        auto res = co_await proxy::send_upstream(pool, 
            request_for(provider(ProviderKind::openai, up.base()), "/v1/chat/completions", "{}"));
        CO_ASSERT(res.ok());
        co_await sleep_for(300ms);  // nobody reads: the provider must stall
        // The limit is 16 MiB and not zero because buffers between the two ends take in some data
        // before the writer blocks. If the client read ahead without bound, far more could be
        // written during the pause.
        EXPECT_LT(up.large_written(), total / 2);
        std::size_t got = 0;
        for (;;) {
            auto chunk = co_await proxy::next_upstream_chunk(*res);
            CO_ASSERT(chunk.ok());
            if (!*chunk) break;
            got += (*chunk)->size();
        }
        // Back-pressure may only delay the bytes; once the reader starts, every one of them has to
        // arrive.
        EXPECT_EQ(got, total);
    }, 60s);
}

// Goes through four member lists: a dead member before a live one, a member that answers nonsense,
// only dead members, and a live member with an unusable key. A failure to connect moves the send
// on to the next member, but a failure after the request went out ends it.
TEST_F(Send, EgressMembersAreTriedInTurnAndCounted) {
    asio::io_context ctx;
    ScriptedProvider up(ctx);
    HttpProxy live(ctx);
    // A "proxy" that answers with bytes that are no HTTP response.
    HttpServer garbage(ctx, [](tcp::socket& sock) -> awaitable<void> {
        beast::flat_buffer buffer;
        Request req;
        // The complete request is read before the nonsense is written, so the failure falls in the
        // reading of the response and not in connecting or sending.
        auto [ec, n] = co_await http::async_read(sock, buffer, req, tuple_awaitable);
        if (ec) co_return;
        co_await asio::async_write(sock, asio::buffer(std::string_view("not http at all\r\n\r\n")), tuple_awaitable);
    });
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
    const std::string alive = "http://127.0.0.1:" + std::to_string(live.port());
    const std::string broken = "http://127.0.0.1:" + std::to_string(garbage.port());
    const std::string base = up.base("", "upstream.test");
    // The two numbers are successes and failures, and the flag is still false after a single
    // failure. Labels follow the position in the provider's list, so proxy-0 is the dead member
    // with one failure and proxy-1 the live one with one success.
    const Samples dead_then_live = {{"p", "proxy-0", 0, 1, false}, {"p", "proxy-1", 1, 0, false}};
    // The second member is absent and not listed with zeros, because a member that was not tried
    // has no entry.
    const Samples broken_only = {{"p", "proxy-0", 0, 1, false}};
    const auto via_dead_then_live = provider(ProviderKind::openai, base, "p", {dead, alive});
    const auto via_broken = provider(ProviderKind::openai, base, "p", {broken, alive});
    const auto via_dead = provider(ProviderKind::openai, base, "p", {dead, dead});
    const auto via_live = provider(ProviderKind::openai, base, "p", {alive});
    run(ctx, [&]() -> awaitable<void> {
        // The dead member fails to connect, so the live one carries the request.
        auto pool = make_pool();
        auto res = co_await proxy::send_upstream(pool, 
            request_for(via_dead_then_live, "/v1/chat/completions", "{}"));
        CO_ASSERT(res.ok());
        EXPECT_EQ(res->status(), 200u);
        EXPECT_EQ(proxy::egress_proxy_snapshot(*pool), dead_then_live);
        EXPECT_EQ(live.targets().size(), 1u);

        // A member whose answer is no HTTP ends the send; the next member is not tried.
        pool = make_pool();
        res = co_await proxy::send_upstream(pool, 
            request_for(via_broken, "/v1/chat/completions", "{}"));
        CO_ASSERT(!res.ok());
        EXPECT_TRUE(res.error().display().starts_with("upstream error: invalid response head from ")) << res.error().display();
        EXPECT_EQ(proxy::send_failure(res.error()), SendFailure::exchange);
        // The live proxy is shared by all the steps, so its count is still the one request from
        // the first step. An unchanged count proves that the second member was left alone.
        EXPECT_EQ(live.targets().size(), 1u);
        EXPECT_EQ(proxy::egress_proxy_snapshot(*pool), broken_only);

        // Only dead members: the last connect error comes back.
        pool = make_pool();
        res = co_await proxy::send_upstream(pool, 
            request_for(via_dead, "/v1/chat/completions", "{}"));
        CO_ASSERT(!res.ok());
        // Told apart from SendFailure::exchange above: here no member was reached, so the request
        // was not sent at all.
        EXPECT_EQ(proxy::send_failure(res.error()), SendFailure::connect);
        EXPECT_TRUE(has(res.error().display(), "127.0.0.1")) << res.error().display();

        // A key that cannot be sent is refused before any member is tried or counted.
        pool = make_pool();
        // The member is a live one, so the refusal can only come from the key, whose last byte is
        // a control character that a header value may not hold.
        res = co_await proxy::send_upstream(pool, request_for(via_live,
                                                        "/v1/chat/completions", "{}", std::string("sk-\x01")));
        CO_ASSERT(!res.ok());
        EXPECT_EQ(res.error().display(),
                  "upstream error: invalid request: invalid value for header 'authorization': it contains a control "
                  "character");
        // An empty snapshot, not an entry with zeros, shows that no member had been picked when
        // the header was refused.
        EXPECT_TRUE(proxy::egress_proxy_snapshot(*pool).empty());
    });
}

// A member that takes the connection and then stays silent is a timeout, not an answer:
// it is counted against and the next member carries the request. Silent as an HTTP proxy,
// the response head never comes (request_secs); stalled in a SOCKS handshake, the
// connection is never made (connect_secs).
TEST_F(Send, ASilentMemberTimesOutAndTheNextOneCarriesTheRequest) {
    asio::io_context ctx;
    ScriptedProvider up(ctx);
    HttpProxy live(ctx);
    // Takes whatever comes and never answers, until the client hangs up.
    HttpServer silent(ctx, [](tcp::socket& sock) -> awaitable<void> {
        // What is read is thrown away. Reading on matters because it keeps the connection open and
        // accepts the request, so the client waits for an answer instead of seeing a write error
        // or a close.
        std::array<char, 4096> buffer;
        for (;;) {
            auto [ec, n] = co_await sock.async_read_some(asio::buffer(buffer), tuple_awaitable);
            if (ec) co_return;
        }
    });
    SocksProxy stalled(ctx, 5);
    stalled.set_stall(true);
    const std::string alive = "http://127.0.0.1:" + std::to_string(live.port());
    const std::string base = up.base("", "upstream.test");
    struct Case {
        const char* name;
        std::shared_ptr<const ProviderConfig> via;  // the silent member, then the live one
        // In each case only one deadline is short: 1 and 10 seconds for the silent HTTP proxy, 60
        // and 1 for the stalled SOCKS handshake. That ties each timeout to the phase it is
        // supposed to limit.
        std::uint64_t request_secs;
        std::uint64_t connect_secs;
    };
    const std::vector<Case> cases = {
        {"silent HTTP proxy",
         provider(ProviderKind::openai, base, "p", {"http://127.0.0.1:" + std::to_string(silent.port()), alive}), 1,
         10},
        {"stalled SOCKS5 proxy",
         provider(ProviderKind::openai, base, "p", {"socks5://127.0.0.1:" + std::to_string(stalled.port()), alive}),
         60, 1},
    };
    const Samples first_failed = {{"p", "proxy-0", 0, 1, false}, {"p", "proxy-1", 1, 0, false}};
    run(ctx, [&]() -> awaitable<void> {
        for (const auto& c : cases) {
            up.clear_seen();
            // The live proxy's list grows from case to case, so its size is noted here and
            // compared with one more afterwards.
            const std::size_t forwarded = live.targets().size();
            // Made anew for each case because the deadlines differ and the member counts have to
            // start from nothing.
            auto pool = make_pool(c.request_secs, c.connect_secs);
            auto res = co_await proxy::send_upstream(pool, request_for(c.via, "/v1/chat/completions", "{}"));
            if (!res) {
                ADD_FAILURE() << c.name << ": " << res.error().display();
                continue;
            }
            // In the first case the silent member uses up the whole second of request_secs and the
            // live one still succeeds, so the deadline applies to each attempt and is not shared
            // by the send as a whole.
            EXPECT_EQ(res->status(), 200u) << c.name;
            EXPECT_EQ(live.targets().size(), forwarded + 1) << c.name;
            EXPECT_EQ(up.seen().size(), 1u) << c.name;
            EXPECT_EQ(proxy::egress_proxy_snapshot(*pool), first_failed) << c.name;
        }
    }, 60s);
}

// Members are counted per provider and label, not per label alone. One provider's only member is
// failed repeatedly, and the other provider's member of the same label must keep a clean record
// and still be used.
TEST_F(Send, ProvidersNeverShareAMemberState) {
    asio::io_context ctx;
    ScriptedProvider up(ctx);
    HttpProxy live(ctx);
    const std::string dead = "http://127.0.0.1:" + std::to_string(closed_port());
    const std::string alive = "http://127.0.0.1:" + std::to_string(live.port());
    auto pool = make_pool();
    // Both providers' first member is labelled "proxy-0"; only the first one's is dead.
    const auto a = provider(ProviderKind::openai, up.base("", "upstream.test"), "a", {dead});
    const auto b = provider(ProviderKind::openai, up.base("", "upstream.test"), "b", {alive});
    // Three failures set the flag for provider a, where one failure in the earlier tests did not.
    // Provider b shows one success with its flag off, although its label is the same.
    const Samples separate = {{"a", "proxy-0", 0, 3, true}, {"b", "proxy-0", 1, 0, false}};
    run(ctx, [&]() -> awaitable<void> {
        // Provider a has no second member to move on to, so each of the three sends fails and adds
        // one failure to the same entry.
        for (int i = 0; i < 3; ++i) {
            auto res = co_await proxy::send_upstream(pool, request_for(a, "/v1/chat/completions", "{}"));
            EXPECT_FALSE(res.ok());
        }
        auto res = co_await proxy::send_upstream(pool, request_for(b, "/v1/chat/completions", "{}"));
        EXPECT_TRUE(res.ok());
        EXPECT_EQ(proxy::egress_proxy_snapshot(*pool), separate);
    });
}

// Cancels a send while it waits for the response head and checks two things: the send still
// returns a result, marked as cancelled, and the proxy member is charged with neither a success
// nor a failure.
TEST_F(Send, DroppingASendCancelsItWithoutCountingAFailure) {
    asio::io_context ctx;
    ScriptedProvider up(ctx);
    HttpProxy live(ctx);
    ProviderScript slow;
    slow.head_delay = std::chrono::minutes(10);  // within the test, never
    up.set_script(slow);
    auto pool = make_pool(0);  // no deadline: only the cancellation ends the wait
    const auto p = provider(ProviderKind::openai, up.base("", "upstream.test"), "p",
                            {"http://127.0.0.1:" + std::to_string(live.port())});
    // The member has an entry because it was tried, but both counts stay at zero. That differs
    // from a member that was never picked, which would be missing from the snapshot.
    const Samples untouched = {{"p", "proxy-0", 0, 0, false}};
    run(ctx, [&]() -> awaitable<void> {
        asio::cancellation_signal signal;
        std::optional<proxy::UpstreamResult> outcome;
        auto ex = co_await asio::this_coro::executor;
        // Kept in a named variable because the coroutine reaches its captures through the lambda
        // object; a temporary lambda would be gone by the time the coroutine resumed.
        auto task = [&]() -> awaitable<void> {
            auto r = co_await proxy::send_upstream(pool, request_for(p, "/v1/chat/completions", "{}"));
            // The result is stored outside the coroutine, which runs detached and has nobody
            // awaiting it. The test learns that the send has ended by watching outcome.
            outcome.emplace(std::move(r));
        };
        // The slot is bound through the completion token, which is how the signal reaches the
        // spawned coroutine and whatever it is awaiting at that moment.
        asio::co_spawn(ex, task(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
        // The request is at the provider, its head pending.
        CO_ASSERT(co_await test::until([&] { return up.seen().size() == 1u; }));
        signal.emit(asio::cancellation_type::terminal);
        // Emitting the signal only asks for cancellation; the send needs further turns of the
        // event loop to unwind and return, so the outcome is waited for before it is read.
        CO_ASSERT(co_await test::until([&] { return outcome.has_value(); }));
        CO_ASSERT(!outcome->ok());
        // A separate kind from timeout and connect, so a caller that gave up can be told apart
        // from a member that failed.
        EXPECT_EQ(proxy::send_failure(outcome->error()), SendFailure::cancelled);
        EXPECT_EQ(proxy::egress_proxy_snapshot(*pool), untouched);
    });
}

}  // namespace
}  // namespace zarvex::test
