// Request shaping without a network: model defaults, model override, the Gemini URL, the
// one-parse body pipeline (the client's bytes kept when nothing changed), and the header
// rules.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "core/config/base_url.hpp"
#include "proxy/send/request_shaping.hpp"

namespace zarvex::proxy {
namespace {

using core::config::CompatibilityConfig;
using core::config::ModelDefaultsConfig;
using core::config::ProviderConfig;
using core::config::ProviderKind;
using core::config::RoleProfile;
using nlohmann::json;
using translation::ProtocolRoute;
using translation::WireProtocol;

// Takes the upstream protocol first, the reverse of the order in `ProtocolRoute`. Both parameters
// have the same type, so swapped arguments would still compile and quietly test the opposite
// conversion. The role profile is fixed to `openai`; tests that need another profile build the
// route by hand.
ProtocolRoute route_to(WireProtocol upstream, WireProtocol client = WireProtocol::Chat) {
    return ProtocolRoute{RoleProfile::openai, client, upstream};
}

// Sets the name, kind and base address and leaves the other fields at their defaults, so a
// difference between two kinds in these tests comes from the kind itself.
ProviderConfig provider_of(ProviderKind kind, std::string base = "http://up.test") {
    ProviderConfig p;
    p.name = "prov";
    p.kind = kind;
    p.api_base = std::move(base);
    return p;
}

// Each call makes a new buffer. A test that checks whether the client's own buffer went out must
// therefore keep the returned pointer and compare against that one, since equal text from a second
// call has another address.
SharedBytes bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// The headers of a request after its content type, in the order they are sent: the
// credential line as the header it is, then `headers`.
HeaderPairs sent_headers(const net::HttpRequest& r) {
    HeaderPairs out;
    // An empty name means that the request has no credential line, even if a key is set, so
    // nothing is emitted for it. The content type is left out here too; tests check it on its own
    // field.
    if (!r.credential.name.empty()) {
        out.emplace_back(std::string(r.credential.name), std::string(r.credential.scheme) + r.credential.key);
    }
    // The order is kept because the callers compare whole lists: the same headers in another order
    // fail the test.
    out.insert(out.end(), r.headers.begin(), r.headers.end());
    return out;
}

// Each case runs on a copy of its body and checks two results: the body afterwards, and a return
// value that is true exactly when the body changed.
TEST(ModelDefaults, FillOnlyWhatTheClientLeftOut) {
    ModelDefaultsConfig all;
    all.enabled = true;
    all.default_model = "fallback";
    all.temperature = 0.5;
    all.top_p = 0.9;
    all.max_tokens = 512;
    // Copied after the values of `all` are set, so it differs from `all` in the flag alone. The
    // "off" case thus shows that the flag by itself holds back values that are present.
    ModelDefaultsConfig off = all;
    off.enabled = false;
    // The opposite of `off`: enabled but without a single value, which must add no members and
    // report no change.
    ModelDefaultsConfig nothing_set;
    nothing_set.enabled = true;
    // JSON has no NaN, and a NaN compares unequal even to itself. The case using this expects a
    // null in the body, so the value must already be stored as null and not just be printed as one
    // later.
    ModelDefaultsConfig odd;
    odd.enabled = true;
    odd.temperature = std::nan("");

    struct Case {
        const char* name;
        ModelDefaultsConfig defaults;
        WireProtocol upstream;
        json body;
        json expected;  // the body afterwards; equal to `body` when nothing changes
    };
    // The limit's member follows the protocol: 512 becomes "max_tokens" for chat but
    // "max_output_tokens" for responses. A chat body with "max_completion_tokens" already has its
    // limit, so no second one is added. A zero counts as the client's choice. A model made of
    // white space, the wide space U+3000 included, counts as left out, while a null model counts
    // as given. The `GenerateContent`, `Interactions` and `Other` protocols get no defaults, and
    // neither does a body that is not an object.
    const std::vector<Case> cases = {
        {"chat, empty", all, WireProtocol::Chat, json::object(),
         {{"model", "fallback"}, {"temperature", 0.5}, {"top_p", 0.9}, {"max_tokens", 512}}},
        {"responses limit", all, WireProtocol::Responses, {{"model", "m"}},
         {{"model", "m"}, {"temperature", 0.5}, {"top_p", 0.9}, {"max_output_tokens", 512}}},
        {"messages limit", all, WireProtocol::Messages, {{"model", "m"}, {"max_tokens", 7}},
         {{"model", "m"}, {"max_tokens", 7}, {"temperature", 0.5}, {"top_p", 0.9}}},
        {"chat with max_completion_tokens", all, WireProtocol::Chat,
         {{"model", "m"}, {"max_completion_tokens", 9}, {"temperature", 1}, {"top_p", 1}},
         {{"model", "m"}, {"max_completion_tokens", 9}, {"temperature", 1}, {"top_p", 1}}},
        {"blank model", all, WireProtocol::Chat, {{"model", " \t\u3000"}, {"max_tokens", 1}, {"temperature", 0}, {"top_p", 0}},
         {{"model", "fallback"}, {"max_tokens", 1}, {"temperature", 0}, {"top_p", 0}}},
        {"null model stays", all, WireProtocol::Chat, {{"model", nullptr}, {"max_tokens", 1}, {"temperature", 0}, {"top_p", 0}},
         {{"model", nullptr}, {"max_tokens", 1}, {"temperature", 0}, {"top_p", 0}}},
        {"off", off, WireProtocol::Chat, json::object(), json::object()},
        {"nothing set", nothing_set, WireProtocol::Chat, json::object(), json::object()},
        {"generateContent", all, WireProtocol::GenerateContent, json::object(), json::object()},
        {"interactions", all, WireProtocol::Interactions, json::object(), json::object()},
        {"other", all, WireProtocol::Other, json::object(), json::object()},
        {"array body", all, WireProtocol::Chat, json::array({1}), json::array({1})},
        {"non-finite temperature", odd, WireProtocol::Chat, json::object(), {{"temperature", nullptr}}},
    };
    for (const auto& c : cases) {
        // The function edits its argument in place, so it works on a copy; the untouched `c.body`
        // is needed below to work out whether a change was due.
        json body = c.body;
        const bool changed = apply_model_defaults(route_to(c.upstream), body, c.defaults);
        EXPECT_EQ(body, c.expected) << c.name;
        // The expected flag is derived from the case: "off" has equal bodies and wants false,
        // "responses limit" gains three members and wants true. A flag wrongly true would make the
        // caller write the body anew for nothing; one wrongly false would lose the defaults.
        EXPECT_EQ(changed, c.body != c.expected) << c.name;
    }
}

TEST(ModelOverride, SetsTheTargetModelOnObjectsOnly) {
    // The model starts as a number to show that a value of the wrong type is replaced like a
    // string, while the neighbour "x" stays as it was.
    json body = {{"model", 3}, {"x", 1}};
    EXPECT_TRUE(override_model(body, "gpt-4o"));
    EXPECT_EQ(body, (json{{"model", "gpt-4o"}, {"x", 1}}));
    EXPECT_FALSE(override_model(body, "gpt-4o"));  // already that model: unchanged
    // No target means that the client's model stands; it does not remove or clear the member.
    EXPECT_FALSE(override_model(body, std::nullopt));
    // An array has no members to set, so it must come back unchanged and reported as such instead
    // of being turned into an object or raising an error.
    json array = json::array({1, 2});
    EXPECT_FALSE(override_model(array, "m"));
    EXPECT_EQ(array, json::array({1, 2}));
}

// The URL is built from three inputs: the provider's base, the parsed body (for its model and
// stream flag) and the target model, which wins over the body's.
TEST(GeminiUrl, ModelStreamFlagAndEncoding) {
    struct Case {
        std::string base;
        std::optional<json> body;  // none: not JSON
        std::optional<std::string> model;
        std::string url;
    };
    // Slashes at the end of the base are dropped, so two of them still give one separator. A
    // missing model, or a body that is not JSON, falls back to gemini-2.5-flash, but an empty
    // model string is used as given and leaves the segment empty. Streaming needs the boolean
    // true: the text "true" yields the plain call. Encoding works on bytes and does not spot
    // earlier escapes: "%2F" becomes "%252F", and the two bytes of é become "%C3%A9". Dots stay as
    // they are.
    const std::vector<Case> cases = {
        {"http://g.test//", json::object(), std::nullopt, "http://g.test/models/gemini-2.5-flash:generateContent"},
        {"http://g.test/v1beta", json{{"model", "gemini-pro"}, {"stream", true}}, std::nullopt,
         "http://g.test/v1beta/models/gemini-pro:streamGenerateContent?alt=sse"},
        {"http://g.test", json{{"model", "client"}, {"stream", "true"}}, "target-1.5",
         "http://g.test/models/target-1.5:generateContent"},
        {"http://g.test", json{{"model", ""}}, std::nullopt, "http://g.test/models/:generateContent"},
        {"http://g.test", std::nullopt, std::nullopt, "http://g.test/models/gemini-2.5-flash:generateContent"},
        // A model text cannot leave its path segment or add a query.
        {"http://g.test", json{{"model", "../../admin?key=x#f"}}, std::nullopt,
         "http://g.test/models/..%2F..%2Fadmin%3Fkey%3Dx%23f:generateContent"},
        {"http://g.test", json{{"model", "a:b c%2F\xc3\xa9"}}, std::nullopt,
         "http://g.test/models/a%3Ab%20c%252F%C3%A9:generateContent"},
    };
    for (const auto& c : cases) {
        const auto p = provider_of(ProviderKind::gemini_native, c.base);
        // A null pointer stands for a body that could not be parsed, which differs from an empty
        // object even though both end at the default model here.
        EXPECT_EQ(build_gemini_url(p, c.body ? &*c.body : nullptr, c.model), c.url);
    }
}

// `shape_upstream_request` hands back either the client's own buffer or a newly written one. The
// pointer checks tell these apart; the text checks apply where a rewrite is due.
TEST(ShapeRequest, KeepsTheClientBytesWhenNothingChanges) {
    const CompatibilityConfig compat;
    const ModelDefaultsConfig defaults;
    const auto openai = provider_of(ProviderKind::openai, "http://up.test/");
    const ProtocolRoute chat = route_to(WireProtocol::Chat);

    // Same model, same protocol: the very buffer goes out, white space and key order kept.
    const auto raw = bytes(R"({ "stream": false, "model": "gpt-4o", "messages": [] })");
    auto same = shape_upstream_request(openai, chat, raw, "gpt-4o", "/v1/chat/completions", compat, defaults);
    ASSERT_TRUE(same.ok());
    // The provider's base ends in a slash and the path begins with one; the join must leave a
    // single slash.
    EXPECT_EQ(same->url, "http://up.test/v1/chat/completions");
    // Compares addresses, not text. A body parsed and written again could hold the same data and
    // still fail here, which is the point: the buffer must be passed on without a copy.
    EXPECT_EQ(same->body.get(), raw.get());

    // Another model: written once, compact, keys in byte order.
    auto other = shape_upstream_request(openai, chat, raw, "gpt-4o-mini", "/v1/chat/completions", compat, defaults);
    ASSERT_TRUE(other.ok());
    // The JSON library keeps object members sorted by key, so "messages" now comes before "model"
    // and the client's spacing is gone. This is the price of a real change, and why an unchanged
    // body must not take this path.
    EXPECT_EQ(*other->body, R"({"messages":[],"model":"gpt-4o-mini","stream":false})");

    // A body that is not JSON passes every step as it came.
    const auto text = bytes("not json {");
    auto plain = shape_upstream_request(openai, chat, text, "m", "/v1/chat/completions", compat, defaults);
    ASSERT_TRUE(plain.ok());
    // The target model "m" cannot be put into text that has no object, so the override is skipped
    // without an error and the upstream gets to judge the body.
    EXPECT_EQ(plain->body.get(), text.get());

    // Other endpoints keep their path and are not converted.
    auto emb = shape_upstream_request(openai, route_to(WireProtocol::Other, WireProtocol::Other),
                                      bytes(R"({"input":"x"})"), std::nullopt, "/v1/embeddings", compat, defaults);
    ASSERT_TRUE(emb.ok());
    EXPECT_EQ(emb->url, "http://up.test/v1/embeddings");
    EXPECT_EQ(*emb->body, R"({"input":"x"})");

    // A developer turn rewritten for a system-only profile is a change.
    const ProtocolRoute system_only{RoleProfile::system_only, WireProtocol::Chat, WireProtocol::Chat};
    // The target model equals the body's, and no defaults are set, so the role change is the sole
    // reason for writing the body again.
    auto dev = shape_upstream_request(provider_of(ProviderKind::ollama), system_only,
                                      bytes(R"({"model":"m","messages":[{"role":"developer","content":"x"}]})"), "m",
                                      "/v1/chat/completions", compat, defaults);
    ASSERT_TRUE(dev.ok());
    EXPECT_EQ(*dev->body, R"({"messages":[{"content":"x","role":"system"}],"model":"m"})");
}

// The facts of a body the caller already parsed let shaping skip its own parse only where
// that changes nothing: every case gives the same URL, bytes and refusal either way.
TEST(ShapeRequest, ParsedFactsGiveTheSameRequest) {
    const CompatibilityConfig compat;
    // One set of defaults has no effect and the other adds a temperature. The second matters
    // because a default can force a change even when the model already matches, so facts about the
    // model alone do not settle whether the parse may be skipped.
    ModelDefaultsConfig no_defaults;
    ModelDefaultsConfig defaults;
    defaults.enabled = true;
    defaults.temperature = 0.5;
    // Builds an object whose "x" holds 200 arrays nested in one another. Its case asks for another
    // model, so a deeply nested body has to give the same outcome with and without the facts.
    std::string deep = R"({"model":"m","x":)";
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    deep += "}";
    struct Case {
        ProviderKind kind;
        ProtocolRoute route;
        std::string body;
        std::optional<std::string> model;
        // Points at one of the two locals above, which must outlive the table; many cases share
        // the same defaults without copying them.
        const ModelDefaultsConfig* defaults;
    };
    const ProtocolRoute chat = route_to(WireProtocol::Chat);
    const ProtocolRoute system_only{RoleProfile::system_only, WireProtocol::Chat, WireProtocol::Chat};
    const ProtocolRoute to_messages{RoleProfile::anthropic, WireProtocol::Chat, WireProtocol::Messages};
    // The cases pair each reason to change a body with one that needs no change: the model absent,
    // equal, different or not a string; defaults to add; a cache option that the openai kind
    // refuses; a body that is an array; roles to rewrite, including a system turn that comes after
    // a user turn; and a conversion to another protocol. A new shaping step that can alter a body
    // needs a case here.
    const std::vector<Case> cases = {
        {ProviderKind::openai, chat, R"({"model":"m","messages":[]})", std::nullopt, &no_defaults},
        {ProviderKind::openai, chat, R"({"model":"m","messages":[]})", "m", &no_defaults},
        {ProviderKind::openai, chat, R"({"model":"m","messages":[]})", "other", &no_defaults},
        {ProviderKind::openai, chat, R"({"model":1,"messages":[]})", "m", &no_defaults},
        {ProviderKind::openai, chat, R"({"messages":[]})", "m", &no_defaults},
        {ProviderKind::openai, chat, R"({"model":"m","messages":[]})", std::nullopt, &defaults},
        {ProviderKind::openai, chat, R"({"model":"m","cache_control":{"enabled":true}})", std::nullopt, &no_defaults},
        {ProviderKind::openai, chat, R"([1,2])", "m", &no_defaults},
        {ProviderKind::openai, chat, deep, "other", &no_defaults},
        {ProviderKind::ollama, system_only, R"({"model":"m","messages":[{"role":"developer","content":"x"}]})", "m",
         &no_defaults},
        {ProviderKind::ollama, system_only,
         R"({"model":"m","messages":[{"role":"user","content":"x"},{"role":"system","content":"y"}]})", "m",
         &no_defaults},
        {ProviderKind::anthropic, to_messages, R"({"model":"m","messages":[{"role":"user","content":"x"}]})", "m",
         &no_defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 80));
        const auto provider = provider_of(c.kind);
        const auto raw = bytes(c.body);
        // The view points into the case's own string and stays empty when the case has no model,
        // so "no override" is not confused with an empty model name.
        std::optional<std::string_view> model;
        if (c.model) model = std::string_view(*c.model);
        // This form of `json::parse` throws on bad input, so each body in this table must be valid
        // JSON.
        const ParsedBodyFacts facts = parsed_body_facts(json::parse(c.body));
        auto fresh = shape_upstream_request(provider, c.route, raw, model, "/v1/chat/completions", compat, *c.defaults);
        auto told = shape_upstream_request(provider, c.route, raw, model, "/v1/chat/completions", compat, *c.defaults,
                                           &facts);
        ASSERT_EQ(fresh.ok(), told.ok());
        // A refused request has no URL or body to compare, so the two refusals are compared by
        // their text and the case ends here. The checks below rely on this, as they require
        // success.
        if (!fresh.ok()) {
            EXPECT_EQ(fresh.error().display(), told.error().display());
            continue;
        }
        EXPECT_EQ(fresh->url, told->url);
        EXPECT_EQ(*fresh->body, *told->body);
        // Compares two yes-or-no answers: both ways keep the client's buffer, or both write a new
        // one. Equal text alone would miss a copy made on one side.
        EXPECT_EQ(fresh->body.get() == raw.get(), told->body.get() == raw.get());
        // Left unjoined, the dialect's URL is its path on the provider's base.
        auto unjoined = shape_upstream_request(provider, c.route, raw, model, "/v1/chat/completions", compat,
                                               *c.defaults, &facts, false);
        ASSERT_TRUE(unjoined.ok());
        // With the last argument false, an empty `url` tells the caller to join `url_path` to the
        // provider's base itself; a URL that is filled in is complete and used as it is. Either
        // way the result must equal the joined form.
        EXPECT_EQ(unjoined->url.empty() ? core::config::join_base_url(provider.kind, provider.api_base, unjoined->url_path)
                                        : unjoined->url,
                  fresh->url);
        EXPECT_EQ(*unjoined->body, *fresh->body);
    }
}

// A streamed request for a chat upstream of a kind that takes "stream_options" asks for the
// stream's usage, unless the body asks itself; with or without the caller's facts, the
// request is the same. A body that nothing else changes keeps its bytes behind the member.
TEST(ShapeRequest, AStreamedChatRequestAsksForItsUsageWhereTheKindTakesIt) {
    const CompatibilityConfig compat;
    const ModelDefaultsConfig defaults;
    const ProtocolRoute chat = route_to(WireProtocol::Chat);
    // `route_to` takes the upstream first, so these two routes are a Messages client and a
    // Responses client, each talking to a chat upstream.
    const ProtocolRoute from_messages = route_to(WireProtocol::Chat, WireProtocol::Messages);
    const ProtocolRoute from_responses = route_to(WireProtocol::Chat, WireProtocol::Responses);
    const ProtocolRoute to_messages{RoleProfile::anthropic, WireProtocol::Chat, WireProtocol::Messages};
    // Holds the opening brace, the added member and a comma. Followed by `streamed.substr(1)`,
    // which drops the client's own brace, it gives the expected body: the member first, then the
    // client's bytes exactly as they came.
    const std::string asked = R"({"stream_options":{"include_usage":true},)";
    // The uneven spacing is deliberate: a body that was parsed and written again would lose it and
    // no longer match.
    const std::string streamed = R"({ "model":"m", "stream":true, "messages":[] })";
    struct Case {
        ProviderKind kind;
        ProtocolRoute route;
        std::string body;
        std::optional<std::string> model;
        std::optional<std::string> expected;  // none: the client's buffer goes out
    };
    // When nothing else changes, the member is spliced in right after the first brace, and a byte
    // order mark stays in front of that brace. Once another change forces a rewrite, such as the
    // model "other", the member lands in sorted place instead. An existing object with
    // "include_usage" false is switched to true and keeps its "x"; a null is replaced by a full
    // object. For the Messages upstream the client's own "stream_options" is dropped in the
    // conversion.
    const std::vector<Case> cases = {
        {ProviderKind::openai, chat, streamed, "m", asked + streamed.substr(1)},
        {ProviderKind::azure_openai, chat, streamed, std::nullopt, asked + streamed.substr(1)},
        {ProviderKind::ollama, chat, "\xEF\xBB\xBF" + streamed, "m", "\xEF\xBB\xBF" + asked + streamed.substr(1)},
        {ProviderKind::openai, chat, streamed, "other",
         R"({"messages":[],"model":"other","stream":true,"stream_options":{"include_usage":true}})"},
        // The body's own ask is kept as it came; any other "stream_options" is completed.
        {ProviderKind::openai, chat, R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})", "m",
         std::nullopt},
        {ProviderKind::openai, chat, R"({"model":"m","stream":true,"stream_options":{"include_usage":false,"x":1}})",
         "m", R"({"model":"m","stream":true,"stream_options":{"include_usage":true,"x":1}})"},
        {ProviderKind::openai, chat, R"({"model":"m","stream":true,"stream_options":null})", "m",
         R"({"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
        // Not streamed, or a kind not known to take the member: nothing asked.
        {ProviderKind::openai, chat, R"({"model":"m","stream":false})", "m", std::nullopt},
        {ProviderKind::openai, chat, R"({"model":"m","stream":"true"})", "m", std::nullopt},
        {ProviderKind::mistral, chat, streamed, "m", std::nullopt},
        {ProviderKind::openai_compatible, chat, streamed, "m", std::nullopt},
        // Translated to chat: the member in its place among the sorted keys.
        {ProviderKind::openai, from_messages,
         R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}],"stream":true})", "m",
         R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
         R"("stream_options":{"include_usage":true}})"},
        {ProviderKind::groq, from_messages,
         R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true})",
         "m",
         R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,)"
         R"("stream_options":{"include_usage":true}})"},
        {ProviderKind::mistral, from_messages,
         R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}],"stream":true})", "m",
         R"({"max_tokens":5,"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true})"},
        {ProviderKind::ollama, from_responses, R"({"model":"m","input":"hi","stream":true})", "m",
         R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":true,"stream_options":{"include_usage":true}})"},
        // Other upstream dialects carry no such member.
        {ProviderKind::anthropic, to_messages,
         R"({"model":"m","max_tokens":5,"messages":[{"role":"user","content":"hi"}],"stream":true,)"
         R"("stream_options":{"include_usage":true}})",
         "m", R"({"max_tokens":5,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto provider = provider_of(c.kind);
        const auto raw = bytes(c.body);
        std::optional<std::string_view> model;
        if (c.model) model = std::string_view(*c.model);
        // The parser skips a leading UTF-8 byte order mark, so the case that starts with one
        // yields facts like the others.
        const ParsedBodyFacts facts = parsed_body_facts(json::parse(c.body));
        // Each client protocol comes with the path it is normally called on, so the path given to
        // shaping agrees with the route's client side.
        const std::string path = c.route.client == WireProtocol::Messages    ? "/v1/messages"
                                 : c.route.client == WireProtocol::Responses ? "/v1/responses"
                                                                             : "/v1/chat/completions";
        auto fresh = shape_upstream_request(provider, c.route, raw, model, path, compat, defaults);
        auto told = shape_upstream_request(provider, c.route, raw, model, path, compat, defaults, &facts);
        ASSERT_TRUE(fresh.ok()) << fresh.error().display();
        ASSERT_TRUE(told.ok()) << told.error().display();
        // Since both bodies are equal, comparing `fresh` with the expected text below covers
        // `told` as well.
        EXPECT_EQ(*told->body, *fresh->body);
        if (c.expected) {
            EXPECT_EQ(*fresh->body, *c.expected);
        } else {
            // Identity needs a check on both results: the equality above would also hold if one of
            // them were a copy of the client's buffer.
            EXPECT_EQ(fresh->body.get(), raw.get());
            EXPECT_EQ(told->body.get(), raw.get());
        }
    }
}

// The facts read from a body's text are those of its value.
TEST(ShapeRequest, BodyFactsFromTheTextAreThoseOfTheValue) {
    // The inputs aim at places where a text scan could part from a real parse. An "include_usage"
    // deeper inside "x" must not count. Of a repeated key the last value holds, so true then false
    // reads as false, and the reverse as true. A 1 is not the boolean true, an array is not an
    // options object, and the escaped quote in the model has to be decoded.
    const char* bodies[] = {
        R"({"model":"m","stream":true})",
        R"({"stream":false,"stream_options":{"include_usage":true}})",
        R"({ "stream" : true , "stream_options" : { "x" : [1, {"include_usage": false}], "include_usage" : true } })",
        R"({"stream_options":{"include_usage":true,"include_usage":false}})",
        R"({"stream_options":{"include_usage":false,"include_usage":true}})",
        R"({"stream_options":{"include_usage":1}})",
        R"({"stream_options":[true]})",
        R"({"stream_options":null,"cache_control":{}})",
        R"({"model":"a\"b","stream":"true"})",
        R"([1])",
        "not json",
    };
    for (const char* text : bodies) {
        SCOPED_TRACE(text);
        // The last argument turns exceptions off: bad text gives a discarded value, so "not json"
        // can go through the same comparison as the rest.
        const json value = json::parse(text, nullptr, false);
        const ParsedBodyFacts expected = parsed_body_facts(value);
        const ParsedBodyFacts read = read_body_facts(text);
        // The fields are compared one at a time so that a failure names the fact that differs. A
        // fact added to the struct needs its own line here, or it goes unchecked.
        EXPECT_EQ(read.object, expected.object);
        EXPECT_EQ(read.cache_control, expected.cache_control);
        EXPECT_EQ(read.model, expected.model);
        EXPECT_EQ(read.stream, expected.stream);
        EXPECT_EQ(read.stream_options, expected.stream_options);
    }
}

// The first request needs several steps at once, and its exact output shows how they combine; the
// later ones show which refusals and exceptions cut in.
TEST(ShapeRequest, StepsRunInOrderOnOneParse) {
    CompatibilityConfig compat;
    // The client sends no limit and the model defaults have none either, so this 99 is what ends
    // up as "max_tokens" in the converted body.
    compat.default_max_tokens = 99;
    ModelDefaultsConfig defaults;
    defaults.enabled = true;
    defaults.temperature = 0.25;
    const auto anthropic = provider_of(ProviderKind::anthropic, "http://a.test");
    const ProtocolRoute to_messages{RoleProfile::anthropic, WireProtocol::Chat, WireProtocol::Messages};
    const auto body = bytes(
        R"({"model":"alias","cache_control":{"enabled":true},"messages":[{"role":"system","content":"be brief"},)"
        R"({"role":"user","content":"hi"}]})");
    auto shaped = shape_upstream_request(anthropic, to_messages, body, "claude-x", "/v1/chat/completions", compat, defaults);
    ASSERT_TRUE(shaped.ok()) << shaped.error().display();
    // The client called the chat path; the converted request must go to the path of the upstream's
    // protocol.
    EXPECT_EQ(shaped->url, "http://a.test/v1/messages");
    // Traces of each step: "alias" became "claude-x", the system turn moved to a "system" block,
    // the client's cache switch disappeared and became the "ephemeral" mark on that block, and the
    // default temperature 0.25 was added. The members are in sorted order as after any rewrite.
    EXPECT_EQ(*shaped->body,
              R"({"max_tokens":99,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude-x",)"
              R"("system":[{"cache_control":{"type":"ephemeral"},"text":"be brief","type":"text"}],"temperature":0.25})");

    // The prompt-cache option is refused for every other kind.
    auto refused = shape_upstream_request(provider_of(ProviderKind::openai), route_to(WireProtocol::Chat),
                                          bytes(R"({"cache_control":{"enabled":true}})"), "m", "/v1/chat/completions",
                                          compat, defaults);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(),
              "config error: prompt_cache_unsupported: provider kind 'Openai' does not use the Anthropic Messages "
              "protocol");

    // An endpoint without an Interactions equivalent is refused before the body is read.
    auto other = shape_upstream_request(provider_of(ProviderKind::gemini_interactions),
                                        route_to(WireProtocol::Interactions, WireProtocol::Other), bytes("x"),
                                        std::nullopt, "/v1/embeddings", compat, defaults);
    ASSERT_FALSE(other.ok());
    // Checks the start of the message alone, up to the error code, so the explanation after it may
    // be reworded without breaking this test.
    EXPECT_TRUE(other.error().display().starts_with("config error: gemini_interactions_unsupported: "));

    // generateContent: the URL carries the model from the body as received; the body's
    // model is not overridden (the converted body has none).
    auto gem = shape_upstream_request(provider_of(ProviderKind::gemini_native, "http://g.test/v1beta"),
                                      route_to(WireProtocol::GenerateContent),
                                      bytes(R"({"model":"gemini-pro","stream":true,"messages":[{"role":"user","content":"hi"}]})"),
                                      std::nullopt, "/v1/chat/completions", compat, defaults);
    ASSERT_TRUE(gem.ok());
    EXPECT_EQ(gem->url, "http://g.test/v1beta/models/gemini-pro:streamGenerateContent?alt=sse");
    // The search would match a quoted "model" used as a value too. Gemini gives that role to the
    // assistant's turns, so this check works because the body has just a user turn; adding an
    // assistant turn would break it.
    EXPECT_EQ(gem->body->find("\"model\""), std::string::npos);
}

// The expected order is the credential, then the Anthropic version for that kind, the injected
// headers, a forwarded "anthropic-beta", and last the other forwarded headers.
TEST(Headers, AuthenticationForwardingAndAppendOrder) {
    const CompatibilityConfig compat;
    core::config::ClientConfig client;
    // Given out of order on purpose: the expected lists have them sorted by name in byte order,
    // where the capital of "Authorization" comes before "x-aa". The injected one does not replace
    // the credential; both are sent.
    client.injected_headers = {{"x-zz", "last"}, {"Authorization", "Basic injected"}, {"x-aa", "first"}};
    const HeaderPairs forwarded = {{"Anthropic-Version", "2024-10-22"},
                                   {"anthropic-beta", "tools-1"},
                                   {"x-trace", "t1"},
                                   {"anthropic-version", "ignored-second"}};
    const std::optional<std::string> key = "sk-1";
    const std::optional<std::string> no_key;

    struct Case {
        ProviderKind kind;
        // A reference, so it must be bound to a named optional that outlives the table, as `key`
        // and `no_key` do. Writing a string directly in a case would bind it to a temporary that
        // is gone by the time the loop runs.
        const std::optional<std::string>& key;
        HeaderPairs expected;
    };
    // The openai kind sends its key with the "Bearer " scheme; the other three keyed kinds send it
    // bare under their own header name. Without a key there is no credential header at all, not an
    // empty one. The two "anthropic-" headers reach the anthropic kind alone, and of the two
    // forwarded versions, which differ in case, the first wins.
    const std::vector<Case> cases = {
        {ProviderKind::openai, key,
         {{"authorization", "Bearer sk-1"}, {"Authorization", "Basic injected"},
          {"x-aa", "first"}, {"x-zz", "last"}, {"x-trace", "t1"}}},
        {ProviderKind::anthropic, key,
         {{"x-api-key", "sk-1"}, {"anthropic-version", "2024-10-22"},
          {"Authorization", "Basic injected"}, {"x-aa", "first"}, {"x-zz", "last"}, {"anthropic-beta", "tools-1"},
          {"x-trace", "t1"}}},
        {ProviderKind::azure_openai, key,
         {{"api-key", "sk-1"}, {"Authorization", "Basic injected"},
          {"x-aa", "first"}, {"x-zz", "last"}, {"x-trace", "t1"}}},
        {ProviderKind::gemini_interactions, key,
         {{"x-goog-api-key", "sk-1"}, {"Authorization", "Basic injected"},
          {"x-aa", "first"}, {"x-zz", "last"}, {"x-trace", "t1"}}},
        {ProviderKind::openai, no_key,
         {{"Authorization", "Basic injected"}, {"x-aa", "first"},
          {"x-zz", "last"}, {"x-trace", "t1"}}},
    };
    for (const auto& c : cases) {
        const auto p = provider_of(c.kind);
        const RequestHeaderInputs in{p, c.key, compat, forwarded, client};
        auto req = build_upstream_request("http://up.test/x", in, bytes("{}"));
        EXPECT_EQ(req.method, "POST");
        // The JSON form keeps its content type in a field of its own, which is why the expected
        // lists above do not contain it.
        EXPECT_EQ(req.content_type, "application/json");
        EXPECT_EQ(sent_headers(req), c.expected) << core::config::provider_kind_display_name(c.kind);
    }

    // Without a key and without a forwarded version, anthropic gets the configured one only.
    const auto anthropic = provider_of(ProviderKind::anthropic);
    const core::config::ClientConfig plain;
    const HeaderPairs none;
    auto bare = build_upstream_request("http://a.test/v1/messages", {anthropic, no_key, compat, none, plain}, bytes("{}"));
    EXPECT_EQ(bare.content_type, "application/json");
    EXPECT_EQ(sent_headers(bare), (HeaderPairs{{"anthropic-version", "2023-06-01"}}));

    // Raw and lifecycle forms.
    auto raw = build_raw_upstream_request("http://up.test/v1/audio/transcriptions",
                                          {provider_of(ProviderKind::groq), key, compat, none, plain},
                                          "multipart/form-data; boundary=b", bytes("--b--"));
    // Unlike the JSON form, the raw form puts both the content type and the finished credential
    // into `headers`, so the test reads that list directly. The type must pass unchanged, since a
    // multipart body cannot be split without its boundary.
    EXPECT_EQ(raw.headers,
              (HeaderPairs{{"content-type", "multipart/form-data; boundary=b"}, {"authorization", "Bearer sk-1"}}));
    auto life = build_lifecycle_request("DELETE", "http://up.test/v1/responses/r1",
                                        {provider_of(ProviderKind::openai), key, compat, none, plain});
    EXPECT_EQ(life.method, "DELETE");
    EXPECT_EQ(sent_headers(life), (HeaderPairs{{"authorization", "Bearer sk-1"}}));
    // No body is a null pointer, not an empty string, so code that handles a lifecycle request
    // must check the pointer before reading it.
    EXPECT_EQ(life.body, nullptr);
}

// Environment variables belong to the whole process, so the test removes what it sets. Its checks
// do not stop the test on failure, so the removal is reached even when one of them fails.
TEST(Headers, OpenRouterAttributionFromTheEnvironment) {
    const CompatibilityConfig compat;
    const core::config::ClientConfig client;
    const HeaderPairs none;
    const std::optional<std::string> key = "k";
    const auto p = provider_of(ProviderKind::openrouter);
    ::setenv("OPENROUTER_HTTP_REFERER", "https://app.test", 1);
    ::setenv("OPENROUTER_X_TITLE", "App", 1);
    auto json_form = build_upstream_request("u", {p, key, compat, none, client}, bytes("{}"));
    EXPECT_EQ(json_form.content_type, "application/json");
    EXPECT_EQ(sent_headers(json_form), (HeaderPairs{{"authorization", "Bearer k"},
                                              {"HTTP-Referer", "https://app.test"},
                                              {"X-Title", "App"}}));
    auto raw_form = build_raw_upstream_request("u", {p, key, compat, none, client}, "audio/wav", bytes(""));
    // The attribution headers belong to the JSON form; the raw form must leave them out even
    // though both variables are set at this point.
    EXPECT_EQ(raw_form.headers, (HeaderPairs{{"content-type", "audio/wav"}, {"authorization", "Bearer k"}}));
    ::unsetenv("OPENROUTER_HTTP_REFERER");
    // Built again after one variable was removed: the result must change, so the environment has
    // to be read for each request and not remembered from the first.
    auto title_only = build_upstream_request("u", {p, key, compat, none, client}, bytes("{}"));
    EXPECT_EQ(sent_headers(title_only).back(), (std::pair<std::string, std::string>{"X-Title", "App"}));
    // Two headers are left, the credential and the title, so an unset variable drops its header
    // and does not send it empty.
    EXPECT_EQ(sent_headers(title_only).size(), 2u);
    ::unsetenv("OPENROUTER_X_TITLE");
}

TEST(Headers, ValuesThatCannotBeSent) {
    struct Case {
        HeaderPairs headers;
        // An empty optional means that the headers can be sent.
        std::optional<std::string> refusal;
    };
    // A tab is the control character a value may hold. CR, LF and NUL have their own message. The
    // name is checked before the value, so a header with both wrong is refused for its name. One
    // good header does not end the search. No refusal repeats the value, which may be a key; a bad
    // name is not repeated either.
    const std::vector<Case> cases = {
        {{{"authorization", "Bearer a\tb"}}, std::nullopt},
        {{{"authorization", "Bearer \x01secret"}},
         "invalid request: invalid value for header 'authorization': it contains a control character"},
        {{{"x-api-key", "k\x7f"}}, "invalid request: invalid value for header 'x-api-key': it contains a control character"},
        {{{"x-api-key", "k\r\nx: y"}}, "invalid request: invalid value for header 'x-api-key': it contains CR, LF or NUL"},
        {{{"bad name", "v"}}, "invalid request: invalid header name"},
        {{{"bad name", "v\x01"}}, "invalid request: invalid header name"},
        {{{"x-ok", "v"}, {"bad name", "w"}}, "invalid request: invalid header name"},
    };
    for (const auto& c : cases) EXPECT_EQ(check_request_headers(c.headers), c.refusal);
}

// A key sent as the request's credential line is refused exactly as the header it is sent as
// would be, a bad byte anywhere in a short or long key alike, for each kind's name and scheme;
// and it is looked at first, as it goes out first.
TEST(Headers, ACredentialLineIsCheckedAsTheHeaderItIsSentAs) {
    // The header names and schemes of the four credential forms. With the "Bearer " prefix the key
    // starts further into the value, so a bad byte sits at another position than in the bare
    // forms.
    const std::pair<std::string_view, std::string_view> lines[] = {
        {"authorization", "Bearer "}, {"x-api-key", ""}, {"api-key", ""}, {"x-goog-api-key", ""}};
    const std::string long_key(40, 'k');
    // The bad byte appears first, in the middle and last, in keys of 1 to 81 bytes. The key with a
    // NUL needs its explicit length of 3; without it the string would end after "k" and the case
    // would pass as a valid key.
    const std::string keys[] = {"sk-1", "", "a\tb", "sk-\x01", "k\x7f", "k\r\nx: y", std::string("k\0z", 3),
                                "\x1f", "abcde\x01", "abcdefg\x7f", long_key, long_key + "\x01", long_key + "\n" + long_key,
                                "\x02" + long_key};
    for (const auto& [name, scheme] : lines) {
        for (const auto& key : keys) {
            // The second bad header tests the order. With a bad key, the refusal must name the
            // credential; with a good key such as "sk-1", it must name "x-next", so a valid
            // credential does not end the check early.
            for (const bool later_bad : {false, true}) {
                net::HttpRequest as_line;
                as_line.credential = {name, scheme, key};
                net::HttpRequest as_header;
                as_header.headers.emplace_back(std::string(name), std::string(scheme) + key);
                if (later_bad) {
                    as_line.headers.emplace_back("x-next", "v\x01");
                    as_header.headers.emplace_back("x-next", "v\x01");
                }
                // The two calls use different overloads, one for a whole request and one for a
                // list of headers; the text of the refusal must match, not just the fact of it.
                // The loops give 4 x 14 x 2 = 112 comparisons, so the message prints the inputs.
                EXPECT_EQ(check_request_headers(as_line), check_request_headers(as_header.headers))
                    << "'" << name << "' '" << key << "' " << later_bad;
            }
        }
    }
    // No name: no line, whatever the key.
    net::HttpRequest none;
    // This key would be refused under any name, so the accepted result shows that the empty name
    // alone decides that no line is sent.
    none.credential.key = "k\r\n";
    EXPECT_EQ(check_request_headers(none), std::nullopt);
}

}  // namespace
}  // namespace zarvex::proxy
