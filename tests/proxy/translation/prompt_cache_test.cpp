/*
 * Runs client bodies through apply_prompt_cache and checks the exact bytes or the exact refusal
 * that comes back. A table drives the first test, where each row pairs a body and a provider kind
 * with one expected string. The second test covers bodies that lack the option and compares
 * buffers instead of text, for each provider kind. Expected bodies are compact JSON with sorted
 * keys, so a row's output can list its keys in another order than its input.
 */
#include <gtest/gtest.h>

#include "proxy/translation/prompt_cache.hpp"

namespace zarvex::proxy::translation {
namespace {

using K = core::config::ProviderKind;

struct Case {
    const char* name;
    const char* in;
    K kind;
    // The upstream body, or the refusal's message when `refused`.
    const char* out;
    // Rows that expect a converted body leave this out; a refusal row must set it, or its message
    // would be compared with a body.
    bool refused = false;
};

TEST(PromptCache, MarkersAndRefusals) {
    // Markers go on the last element of a breakpoint's list: with tools a and b, b alone gets
    // cache_control. A string prompt or turn has nowhere to hold a marker, so it is first turned
    // into a one-block list, while an unmarked string stays a string. An element that already has
    // cache_control keeps it, even when the option asks for ttl 1h. Without a breakpoints key the
    // system prompt is marked, whereas an empty list marks nothing.
    const Case cases[] = {
        {"enabled false removes the option", R"({"cache_control":{"enabled":false},"system":"s"})", K::anthropic,
         R"({"system":"s"})"},
        {"option not an object", R"({"cache_control":true,"system":"s"})", K::anthropic, R"({"system":"s"})"},
        {"enabled not the boolean true", R"({"cache_control":{"enabled":1},"system":"s"})", K::anthropic, R"({"system":"s"})"},
        {"enabled alone marks the system prompt only",
         R"({"cache_control":{"enabled":true},"system":"s","tools":[{"name":"t"}],"messages":[{"role":"user","content":"u"}]})",
         K::anthropic,
         R"({"messages":[{"content":"u","role":"user"}],"system":[{"cache_control":{"type":"ephemeral"},"text":"s","type":"text"}],"tools":[{"name":"t"}]})"},
        {"ttl and two breakpoints",
         R"({"cache_control":{"enabled":true,"ttl":"1h","breakpoints":["tools","messages"]},"system":[{"type":"text","text":"s"}],
             "tools":[{"name":"a"},{"name":"b"}],"messages":[{"role":"user","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]}]})",
         K::anthropic,
         R"({"messages":[{"content":[{"text":"x","type":"text"},{"cache_control":{"ttl":"1h","type":"ephemeral"},"text":"y","type":"text"}],"role":"user"}],"system":[{"text":"s","type":"text"}],"tools":[{"name":"a"},{"cache_control":{"ttl":"1h","type":"ephemeral"},"name":"b"}]})"},
        {"string content of the last turn", R"({"cache_control":{"enabled":true,"ttl":"5m","breakpoints":["messages"]},"messages":[{"role":"user","content":"a"},{"role":"user","content":""}]})",
         K::anthropic,
         R"({"messages":[{"content":"a","role":"user"},{"content":[{"cache_control":{"ttl":"5m","type":"ephemeral"},"text":"","type":"text"}],"role":"user"}]})"},
        {"the client's own markers are kept", R"({"cache_control":{"enabled":true,"ttl":"1h","breakpoints":["system","tools","system"]},
             "system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}],"tools":[{"name":"a","cache_control":{"type":"ephemeral"}}]})",
         K::anthropic,
         R"({"system":[{"cache_control":{"type":"ephemeral"},"text":"s","type":"text"}],"tools":[{"cache_control":{"type":"ephemeral"},"name":"a"}]})"},
        {"non-text breakpoints are skipped; ttl of another kind is ignored",
         R"({"cache_control":{"enabled":true,"ttl":300,"breakpoints":[1,"tools"]},"system":"s","tools":[{"name":"a"}]})", K::anthropic,
         R"({"system":"s","tools":[{"cache_control":{"type":"ephemeral"},"name":"a"}]})"},
        {"empty breakpoints", R"({"cache_control":{"enabled":true,"breakpoints":[]},"system":"s"})", K::anthropic, R"({"system":"s"})"},
        {"nothing to mark", R"({"cache_control":{"enabled":true,"breakpoints":["system","tools","messages"]},"system":[],"tools":[],
             "messages":[{"role":"user","content":[]}]})", K::anthropic, R"({"messages":[{"content":[],"role":"user"}],"system":[],"tools":[]})"},
        {"a null last block becomes a marked object; a text entry stays unmarked",
         R"({"cache_control":{"enabled":true,"breakpoints":["system","tools"]},"system":[null],"tools":["t"]})", K::anthropic,
         R"({"system":[{"cache_control":{"type":"ephemeral"}}],"tools":["t"]})"},
        {"last turn without content", R"({"cache_control":{"enabled":true,"breakpoints":["messages"]},"messages":[{"role":"user"}]})",
         K::anthropic, R"({"messages":[{"role":"user"}]})"},
        {"other kinds refuse the option", R"({"cache_control":{"enabled":false}})", K::openai,
         "prompt_cache_unsupported: provider kind 'Openai' does not use the Anthropic Messages protocol", true},
        {"kind display name", R"({"cache_control":1})", K::gemini_native,
         "prompt_cache_unsupported: provider kind 'GeminiNative' does not use the Anthropic Messages protocol", true},
        {"bad ttl", R"({"cache_control":{"enabled":true,"ttl":"10m"}})", K::anthropic, "prompt_cache: ttl must be '5m' or '1h'", true},
        {"ttl checked before breakpoints", R"({"cache_control":{"enabled":true,"ttl":"1H","breakpoints":["cache"]}})", K::anthropic,
         "prompt_cache: ttl must be '5m' or '1h'", true},
        {"bad breakpoint", R"({"cache_control":{"enabled":true,"breakpoints":["system","cache"]},"system":"s"})", K::anthropic,
         "prompt_cache: unsupported breakpoint 'cache' (use system|tools|messages)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The kind is judged before the option's value: openai refuses even enabled false, and
        // gemini_native refuses the bare number 1. On an Anthropic body a bad ttl is reported
        // ahead of a bad breakpoint, and the match is case-sensitive, so "1H" is refused.
        auto r = apply_prompt_cache(make_bytes(c.in), c.kind);
        if (c.refused) {
            // A fatal assertion ends the whole test, rows after this one included, but it keeps
            // error() from being read on a successful result.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind(), CoreError::Kind::Config);
            EXPECT_EQ(r.error().message(), c.out);
            EXPECT_TRUE(is_client_refusal(r.error()));
        } else {
            ASSERT_TRUE(r.ok()) << r.error().message();
            EXPECT_EQ(**r, c.out);
        }
    }
}

// Pass-through has to hold for kinds that refuse the option too, since there is no option here to
// refuse.
TEST(PromptCache, BodiesWithoutTheOptionLeaveAsTheSameBytes) {
    // The odd spacing and the key order system, b, a would not survive parsing and rewriting. The
    // array holds the key inside an element, which does not count as the option, and text that is
    // not JSON, or is empty, passes without an error.
    const char* bodies[] = {R"({ "system" : "s", "b":1, "a":2 })", "not json", R"([{"cache_control":1}])", ""};
    for (K kind : core::config::all_provider_kinds()) {
        for (const char* text : bodies) {
            auto in = make_bytes(text);
            auto r = apply_prompt_cache(in, kind);
            ASSERT_TRUE(r.ok());
            // Comparing addresses is stricter than comparing text: an equal copy would fail. The
            // local handle is still held here, so a new buffer cannot happen to reuse the address.
            EXPECT_EQ(r.value().get(), in.get()) << text;
        }
    }
}

}  // namespace
}  // namespace zarvex::proxy::translation
