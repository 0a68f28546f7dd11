/*
 * Runs whole request bodies through translate_request and compares the result byte for byte with
 * an expected upstream body or refusal message. Most tests are tables: each row gives a role
 * profile, a client protocol, an upstream protocol and a body, and a loop sends it through. A
 * successful result holds a pointer to the body's buffer, so tests read the text with two
 * dereferences, or compare the pointers to prove that a body was passed on and not rebuilt. Errors
 * go on to client_refusal, which splits a refusal into a code and a message.
 */
#include <gtest/gtest.h>

#include "core/json/pull_reader.hpp"
#include "proxy/translation/request.hpp"

namespace zarvex::proxy::translation {
namespace {

using W = WireProtocol;
using P = RoleProfile;

// Holds the tag and the text together, as the error's message() gives them. The route tables
// expect it as a refusal, while the ClientRefusal test wraps the same text in a plain config error
// and expects no refusal.
constexpr const char* kInteractionsUnsupported =
    "gemini_interactions_unsupported: this endpoint has no interactions equivalent; use /v1/chat/completions, "
    "/v1/responses or /v1/messages";

// Row of the Routes and RoleCapability tables. Rows are filled by position, so the order of the
// fields matters: client and upstream share a type, and swapping them would still compile. Tests
// with other needs declare a local Case that hides this one.
struct Case {
    const char* name;
    P profile;
    W client;
    W upstream;
    const char* in;
    // The upstream body, or the refusal's message when `refused`.
    const char* out;
    // The default lets rows that expect a body leave this out. A row that ends in true has its
    // `out` compared with the error's message instead.
    bool refused = false;
};

// Expected bodies are written with sorted keys and no white space, because the comparison is on
// the exact text. A Messages upstream needs a limit when the client speaks another protocol: a
// chat body without one gets 1024, while max_completion_tokens 7 becomes max_tokens 7. Messages to
// Messages adds nothing.
TEST(TranslateRequest, Routes) {
    const Case cases[] = {
        {"same protocol is re-serialised with sorted keys", P::openai, W::Responses, W::Responses,
         R"({ "model" : "m", "input" : "hi", "b" : 1.0 })", R"({"b":1.0,"input":"hi","model":"m"})"},
        {"messages to messages gets no default limit", P::anthropic, W::Messages, W::Messages,
         R"({"model":"m","messages":[]})", R"({"messages":[],"model":"m"})"},
        {"chat to messages gets the default limit", P::anthropic, W::Chat, W::Messages,
         R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
         R"({"max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m"})"},
        {"a client limit is kept", P::anthropic, W::Chat, W::Messages, R"({"max_completion_tokens":7})",
         R"({"max_tokens":7,"messages":[]})"},
        {"responses to messages is composed", P::anthropic, W::Responses, W::Messages,
         R"({"model":"m","instructions":"sys","input":"hi","max_output_tokens":9,"store":true})",
         R"({"max_tokens":9,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","system":[{"text":"sys","type":"text"}]})"},
        {"responses to chat", P::openai, W::Responses, W::Chat, R"({"model":"m","input":"hi"})",
         R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})"},
        {"messages to generateContent is composed", P::system_only, W::Messages, W::GenerateContent,
         R"({"model":"m","system":"S","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})",
         R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}],"generationConfig":{"maxOutputTokens":10},"systemInstruction":{"parts":[{"text":"S"}]}})"},
        {"messages to interactions is composed", P::system_only, W::Messages, W::Interactions,
         R"({"model":"m","system":"S","messages":[{"role":"user","content":"hi"}],"stream":true})",
         R"({"input":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m","stream":true,"system_instruction":"S"})"},
        {"converter refusals pass unchanged", P::system_only, W::Responses, W::GenerateContent,
         R"({"input":[{"role":"user","content":[{"type":"input_file","file_id":"f"}]}]})",
         "unsupported_content_part: the gemini generateContent upstream has no equivalent for content part type "
         "'input_file'; remove it or route this model to a provider that accepts it",
         true},
        {"other endpoint to interactions, even when not JSON", P::system_only, W::Other, W::Interactions, "not json",
         kInteractionsUnsupported, true},
        {"other to other is re-serialised", P::system_only, W::Other, W::Other, R"({"z":1, "a":[]})", R"({"a":[],"z":1})"},
    };
    // Left at its defaults, which is where the 1024 in the expected bodies comes from.
    CompatibilityConfig compat;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = translate_request(ProtocolRoute{c.profile, c.client, c.upstream}, make_bytes(c.in), compat);
        if (c.refused) {
            // ASSERT, not EXPECT, because the lines below read r.error(), which needs a failed
            // result. The streamed **r is evaluated when the assertion fails, that is, when there
            // is a body to print.
            ASSERT_FALSE(r.ok()) << **r;
            // The kind alone does not mark a refusal, since a gateway's own setup faults are
            // Config errors too. That is why is_client_refusal is checked as well.
            EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
            EXPECT_EQ(r.error().message(), c.out);
            EXPECT_TRUE(is_client_refusal(r.error()));
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(**r, c.out);
        }
    }
}

// The configured limit replaces the built-in one: 4096 here where the Routes table gets 1024 for
// the same pair of protocols.
TEST(TranslateRequest, ConfiguredDefaultLimitIsUnsigned) {
    CompatibilityConfig compat;
    compat.default_max_tokens = 4096;
    auto r = translate_request(ProtocolRoute{P::anthropic, W::Chat, W::Messages}, make_bytes(R"({"messages":[]})"), compat);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(**r, R"({"max_tokens":4096,"messages":[]})");
    // Reads the number back from the written text, so a limit spelled as a fraction, such as
    // 4096.0, would fail here.
    EXPECT_TRUE(parse_json(**r)->at("max_tokens").is_number_unsigned());
}

// Two reasons for passing a body on: it does not parse, or the pair of protocols has no
// conversion. The valid bodies keep "b" before "a", whereas the re-serialised pairs in Routes come
// out sorted. A body that does not parse is therefore no error at this step.
TEST(TranslateRequest, UnconvertedBodiesKeepTheirBuffer) {
    CompatibilityConfig compat;
    struct Case {
        ProtocolRoute route;
        const char* body;
    };
    const Case cases[] = {
        {{P::openai, W::Chat, W::Chat}, "not json"},
        {{P::anthropic, W::Chat, W::Messages}, "{\"messages\":"},
        {{P::openai, W::Chat, W::Responses}, R"({"b":1,"a":2})"},
        {{P::openai, W::Messages, W::Responses}, R"({"b":1,"a":2})"},
        {{P::openai, W::Other, W::Chat}, R"({"b":1,"a":2})"},
    };
    for (const auto& c : cases) {
        // Kept in a variable so that its pointer can still be compared after the call.
        auto in = make_bytes(c.body);
        auto r = translate_request(c.route, in, compat);
        ASSERT_TRUE(r.ok()) << c.body;
        // Compares addresses, not text: a fresh buffer with equal bytes would fail.
        EXPECT_EQ(r.value().get(), in.get()) << c.body;
    }
}

// Covers two separate rules. The order check refuses a system or developer turn that follows a
// conversational one under the system_only and anthropic profiles, but not for a Messages client.
// The rewrite of developer to system happens for system_only with a chat upstream. In the first
// row the turns are system, user, developer: the user turn ends the leading run, so the third is
// refused, and the message names developer, the role as the client sent it.
TEST(TranslateRequest, RoleCapability) {
    const Case cases[] = {
        {"late developer turn under system_only", P::system_only, W::Chat, W::Chat,
         R"({"messages":[{"role":"system","content":"a"},{"role":"user","content":"b"},{"role":"developer","content":"c"}]})",
         "role_capability: developer is only supported before the first conversational turn for the configured "
         "SystemOnly profile",
         true},
        {"leading instruction turns; developer sent as system", P::system_only, W::Chat, W::Chat,
         R"({"messages":[{"role":"developer","content":"a","name":"n"},{"role":"system","content":"b"},{"role":"user","content":"c"}]})",
         R"({"messages":[{"content":"a","name":"n","role":"system"},{"content":"b","role":"system"},{"content":"c","role":"user"}]})"},
        {"a non-object or role-less entry is conversational", P::anthropic, W::Chat, W::Messages,
         R"({"messages":[{"content":"x"},{"role":"system","content":"late"}]})",
         "role_capability: system is only supported before the first conversational turn for the configured "
         "Anthropic profile",
         true},
        {"responses input is checked", P::anthropic, W::Responses, W::Messages,
         R"({"input":[{"type":"function_call_output","call_id":"c","output":"x"},{"role":"developer","content":"late"}]})",
         "role_capability: developer is only supported before the first conversational turn for the configured "
         "Anthropic profile",
         true},
        {"a string input has nothing to check", P::anthropic, W::Responses, W::Messages, R"({"input":"hi","max_output_tokens":5})",
         R"({"max_tokens":5,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}]})"},
        {"openai profile: any order, developer kept", P::openai, W::Chat, W::Chat,
         R"({"messages":[{"role":"user","content":"a"},{"role":"developer","content":"b"},{"role":"system","content":"c"}]})",
         R"({"messages":[{"content":"a","role":"user"},{"content":"b","role":"developer"},{"content":"c","role":"system"}]})"},
        {"anthropic profile to a chat upstream keeps developer", P::anthropic, W::Responses, W::Chat,
         R"({"input":[{"role":"developer","content":"a"},{"role":"user","content":"b"}]})",
         R"({"messages":[{"content":"a","role":"developer"},{"content":"b","role":"user"}]})"},
        {"system_only rewrites responses developer items for a chat upstream", P::system_only, W::Responses, W::Chat,
         R"({"input":[{"role":"developer","content":"a"},{"role":"user","content":"b"}]})",
         R"({"messages":[{"content":"a","role":"system"},{"content":"b","role":"user"}]})"},
        {"messages client: no check, converted developer turns rewritten", P::system_only, W::Messages, W::Chat,
         R"({"messages":[{"role":"user","content":"a"},{"role":"developer","content":"b"}]})",
         R"({"messages":[{"content":"a","role":"user"},{"content":"b","role":"system"}]})"},
        {"system_only does not rewrite a messages upstream", P::system_only, W::Chat, W::Messages,
         R"({"messages":[{"role":"developer","content":"a"}],"max_tokens":1})",
         R"({"max_tokens":1,"messages":[],"system":[{"text":"a","type":"text"}]})"},
    };
    CompatibilityConfig compat;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = translate_request(ProtocolRoute{c.profile, c.client, c.upstream}, make_bytes(c.in), compat);
        if (c.refused) {
            ASSERT_FALSE(r.ok()) << **r;
            EXPECT_EQ(r.error().message(), c.out);
            auto refusal = client_refusal(r.error());
            // The optional must hold a value before the two lines below reach into it.
            ASSERT_TRUE(refusal.has_value());
            // The code handed to the client is not the tag in the message: the text starts with
            // "role_capability:" while the code ends in "_unsupported".
            EXPECT_EQ(refusal->code, "role_capability_unsupported");
            // The param is "messages" even for the row whose client body carries its turns in
            // "input".
            EXPECT_EQ(refusal->param, "messages");
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(**r, c.out);
        }
    }
}

// A refusal is recognised by the code inside the error value, so each tagged text that passes has
// a twin built with CoreError::config that must not. An encoding failure shows why the text cannot
// decide: it carries the same "role_capability:" tag as a role refusal, yet the client did not
// cause it.
TEST(ClientRefusal, TellsClientFaultsFromGatewayFaults) {
    struct Case {
        CoreError error;
        const char* code;  // nullptr: not a client refusal
        // Expected message without its tag. Rows with a null code leave it empty, and it is not
        // compared for them.
        const char* message;
    };
    const Case cases[] = {
        {refusal_error(RefusalKind::RoleCapability, "system is only supported before ..."), "role_capability_unsupported",
         "system is only supported before ..."},
        {unsupported_part_error("interactions", "file"), "unsupported_content_part",
         "the interactions upstream has no equivalent for content part type 'file'; remove it or route this model to a "
         "provider that accepts it"},
        {refusal_error(RefusalKind::InteractionsUnsupported,
                       "this endpoint has no interactions equivalent; use /v1/chat/completions, /v1/responses or /v1/messages"),
         "gemini_interactions_unsupported",
         "this endpoint has no interactions equivalent; use /v1/chat/completions, /v1/responses or /v1/messages"},
        {refusal_error(RefusalKind::InvalidPromptCache, "ttl must be '5m' or '1h'"), "invalid_prompt_cache",
         "ttl must be '5m' or '1h'"},
        {refusal_error(RefusalKind::PromptCacheUnsupported,
                       "provider kind 'Openai' does not use the Anthropic Messages protocol"),
         "prompt_cache_unsupported", "provider kind 'Openai' does not use the Anthropic Messages protocol"},
        {encode_request_error("boom"), nullptr, ""},
        {CoreError::config("prompt_cache: failed to encode request: boom"), nullptr, ""},
        {CoreError::config("hosted provider 'g' requires a resolved api key"), nullptr, ""},
        {CoreError::upstream("role_capability: not from a converter"), nullptr, ""},
        // The text alone is no refusal: only the code carried in the error value counts.
        {CoreError::config("role_capability: system is only supported before ..."), nullptr, ""},
        {CoreError::config(kInteractionsUnsupported), nullptr, ""},
        {CoreError::config("prompt_cache: ttl must be '5m' or '1h'"), nullptr, ""},
        // A code of another kind of failure is not a client refusal either.
        {CoreError::upstream("timed out").with_code({"upstream_timeout", ""}), nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        auto r = client_refusal(c.error);
        // Rows without a code end here, because r is empty and the checks below would dereference
        // it.
        if (!c.code) {
            EXPECT_FALSE(r.has_value());
            EXPECT_FALSE(is_client_refusal(c.error));
            continue;
        }
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->code, c.code);
        // The tag is gone here but still present in the error itself: "prompt_cache: ttl must be
        // '5m' or '1h'" gives "ttl must be '5m' or '1h'".
        EXPECT_EQ(r->message, c.message);
        // The display text is the tagged message, as before.
        EXPECT_EQ(c.error.display(), "config error: " + c.error.message());
    }
    // These pin the tags themselves. InvalidPromptCache is tagged "prompt_cache" although its code
    // is "invalid_prompt_cache", so one cannot be derived from the other.
    EXPECT_EQ(encode_request_error("boom").message(), "role_capability: failed to encode request: boom");
    EXPECT_EQ(refusal_error(RefusalKind::RoleCapability, "x").message(), "role_capability: x");
    EXPECT_EQ(refusal_error(RefusalKind::InvalidPromptCache, "x").message(), "prompt_cache: x");
    EXPECT_EQ(refusal_error(RefusalKind::InvalidPromptCache, "x").debug(), "Config(\"prompt_cache: x\")");
}


// Builds a chat body whose content is wrapped in `depth` containers, arrays at even steps and
// objects at odd ones. nested(2) gives the content [{"k":1}]. The body's object, the messages
// array and the turn's object add three levels, so the whole text is depth + 3 levels deep.
std::string nested(std::size_t depth, std::string_view inner = "") {
    std::string s = R"({"messages":[{"role":"user","content":)";
    for (std::size_t i = 0; i < depth; ++i) s += i % 2 ? "{\"k\":" : "[";
    // An empty `inner` stands for the number 1, which keeps the text valid JSON.
    s += inner.empty() ? "1" : inner;
    // Closes in reverse order, innermost first. The test comes before the decrement, so i runs
    // from depth - 1 down to 0 and a depth of 0 closes nothing.
    for (std::size_t i = depth; i-- > 0;) s += i % 2 ? "}" : "]";
    s += "}]}";
    return s;
}

// Tests both sides of the limit exactly: kMaxJsonDepth - 3 wrappers make a body at the limit, and
// one more wrapper makes it one level too deep. The innermost value of the first body is a string
// holding brackets and an escaped quote. Counting those brackets as nesting, or ending the string
// at the escaped quote, would push the body over the limit.
TEST(TranslateRequest, OverDeepBodiesAreNotRead) {
    CompatibilityConfig compat;
    const ProtocolRoute route{RoleProfile::anthropic, WireProtocol::Chat, WireProtocol::Messages};
    // Within the limit (three levels are the body's own): converted.
    auto ok = translate_request(route, make_bytes(nested(kMaxJsonDepth - 3, R"("[{\"")")), compat);
    ASSERT_TRUE(ok.ok());
    // A success alone proves nothing, since a body passed on unread succeeds too. The changed text
    // shows that this one was converted.
    EXPECT_NE(**ok, nested(kMaxJsonDepth - 3, R"("[{\"")"));
    // Beyond it, and far beyond it: passed on as they came, without being parsed.
    for (std::size_t depth : {kMaxJsonDepth - 2, std::size_t{200000}}) {
        auto in = make_bytes(nested(depth));
        auto r = translate_request(route, in, compat);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().get(), in.get());
    }
}


// Guards the cost of a failed parse as well as its outcome, which is why the reader is also called
// directly: translate_request reports success for a body it cannot parse and so hides the reader's
// error.
TEST(TranslateRequest, JunkAfterALongRunIsRefusedWithoutCopying) {
    // Megabytes of white space and one byte that starts no value: the body passes on as
    // the same buffer, and the reader's error holds the position, not the run.
    CompatibilityConfig compat;
    const ProtocolRoute route{RoleProfile::anthropic, WireProtocol::Chat, WireProtocol::Messages};
    // The first two tails put the bad byte where the top value should start; the third puts it
    // after a member's name, inside an object that has already been opened.
    for (std::string tail : {"\x01", "\x7f", "{\"a\":\x02}"}) {
        // 4u << 20 is 4194304 bytes, so a copy of the run in an error message could not go
        // unnoticed.
        std::string text(4u << 20, ' ');
        for (std::size_t i = 0; i < text.size(); i += 3) text[i] = "\n\t\r"[i % 3];
        text += tail;
        auto in = make_bytes(text);
        auto r = translate_request(route, in, compat);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().get(), in.get());
        EXPECT_FALSE(parse_json(text).has_value());
        core::json::PullReader reader(text);
        auto v = reader.read_value();
        ASSERT_FALSE(v.ok());
        // An error that quoted the run would be millions of bytes long. The printed text is cut at
        // 200 characters so that a failure does not flood the test log.
        EXPECT_LT(v.error().message().size(), 80u) << v.error().message().substr(0, 200);
    }
}

// Here the protocols are not given but resolved from the request's path and the provider's kind.
// The same /v1/responses path leads to a chat body for openai_compatible and to an interactions
// body for gemini_interactions. /v1/embeddings is re-serialised for openai but refused for
// gemini_interactions, which has no counterpart for it.
TEST(TranslateRequest, ByEndpointAndProviderKind) {
    using K = ProviderKind;
    struct Case {
        const char* path;
        K kind;
        // Given apart from the kind, since the kind does not fix it: openai appears with both
        // system_only and openai.
        P profile;
        const char* in;
        const char* out;
        bool refused = false;
    };
    const Case cases[] = {
        {"/v1/messages", K::anthropic, P::anthropic, R"({"model":"c","messages":[{"role":"user","content":"hi"}]})",
         R"({"messages":[{"content":"hi","role":"user"}],"model":"c"})"},
        {"/v1/chat/completions", K::anthropic, P::anthropic, R"({"model":"c","messages":[{"role":"user","content":"hi"}]})",
         R"({"max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"c"})"},
        {"/v1/responses", K::openai, P::system_only, R"({"input":[{"role":"user","content":"a"},{"role":"system","content":"b"}]})",
         "role_capability: system is only supported before the first conversational turn for the configured SystemOnly "
         "profile",
         true},
        {"/v1/responses", K::openai_compatible, P::system_only, R"({"model":"m","input":"hi","text":{"format":{"type":"text"}}})",
         R"({"messages":[{"content":"hi","role":"user"}],"model":"m"})"},
        {"/v1/messages", K::groq, P::system_only, R"({"model":"m","system":"s","max_tokens":9,"messages":[]})",
         R"({"max_tokens":9,"messages":[{"content":[{"text":"s","type":"text"}],"role":"system"}],"model":"m"})"},
        {"/v1/chat/completions", K::gemini_native, P::system_only, R"({"model":"g","messages":[{"role":"user","content":"hi"}],"stream":true})",
         R"({"contents":[{"parts":[{"text":"hi"}],"role":"user"}]})"},
        {"/v1/responses", K::gemini_interactions, P::system_only, R"({"model":"g","input":"hi","previous_response_id":"r"})",
         R"({"input":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"g","previous_interaction_id":"r"})"},
        {"/v1/embeddings", K::gemini_interactions, P::system_only, "{\"input\":\"x\"}", kInteractionsUnsupported, true},
        {"/v1/embeddings", K::openai, P::openai, R"({"model":"e", "input":"x"})", R"({"input":"x","model":"e"})"},
    };
    for (const auto& c : cases) {
        // Rows have no name, so the path and the kind identify a failing one.
        SCOPED_TRACE(std::string(c.path) + " " + std::string(core::config::provider_kind_name(c.kind)));
        // A default config again, so the chat request to the anthropic kind gets the limit of
        // 1024, while the one that arrives on /v1/messages gets none.
        auto r = translate_request(resolve_protocol_route(c.path, c.kind, c.profile), make_bytes(c.in), CompatibilityConfig{});
        if (c.refused) {
            ASSERT_FALSE(r.ok()) << **r;
            EXPECT_EQ(r.error().message(), c.out);
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(**r, c.out);
        }
    }
}

}  // namespace
}  // namespace zarvex::proxy::translation
