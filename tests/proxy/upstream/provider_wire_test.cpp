/*
 * Checks the per-kind constants that provider_wire returns: dialect, auth header, whether a key is
 * required, URL layout and the flags for extra headers and stream usage. Kinds with rules of their
 * own are compared row by row with a table, while the run from mistral to the end of the kind list
 * must share one set of values. The stream usage test instead walks the whole kind list against a
 * list of exceptions. No state is shared and nothing is sent, so the tests can run in any order.
 */
#include "proxy/upstream/provider_wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace zarvex::proxy {
namespace {

using core::config::ProviderKind;

// The table holds what varies between these kinds in several ways; a flag that belongs to a single
// kind is derived from the kind inside the loop instead.
TEST(ProviderWire, RowsOfTheKindsWithTheirOwnRules) {
    struct Case {
        ProviderKind kind;
        NativeDialect dialect;
        std::string_view header;
        bool key_required;
    };
    const Case cases[] = {
        {ProviderKind::openai, NativeDialect::chat_and_responses, "authorization", false},
        {ProviderKind::anthropic, NativeDialect::messages, "x-api-key", false},
        {ProviderKind::openai_compatible, NativeDialect::chat, "authorization", false},
        {ProviderKind::ollama, NativeDialect::chat, "authorization", false},
        {ProviderKind::ollama_cloud, NativeDialect::chat, "authorization", true},
        {ProviderKind::llama_cpp, NativeDialect::chat, "authorization", false},
        {ProviderKind::openrouter, NativeDialect::chat, "authorization", true},
        {ProviderKind::tei, NativeDialect::chat, "authorization", false},
        {ProviderKind::azure_openai, NativeDialect::chat, "api-key", false},
        {ProviderKind::bedrock, NativeDialect::chat, "authorization", false},
        {ProviderKind::vertex, NativeDialect::chat, "authorization", false},
        {ProviderKind::gemini, NativeDialect::chat, "authorization", true},
        {ProviderKind::gemini_native, NativeDialect::generate_content, "x-goog-api-key", true},
        {ProviderKind::gemini_interactions, NativeDialect::interactions, "x-goog-api-key", true},
    };
    for (const Case& c : cases) {
        const ProviderWire& w = provider_wire(c.kind);
        // The name is streamed into each expectation because a mismatch would otherwise not tell
        // which row of the loop it came from.
        const auto name = core::config::provider_kind_name(c.kind);
        EXPECT_EQ(w.kind, c.kind) << name;
        EXPECT_EQ(w.dialect, c.dialect) << name;
        EXPECT_EQ(auth_header_name(w.auth), c.header) << name;
        EXPECT_EQ(w.key_required, c.key_required) << name;
        // Comparing two booleans checks both directions: anthropic must have the flag set, and the
        // other kinds in the table must have it clear. The next two checks work the same way.
        EXPECT_EQ(w.anthropic_version, c.kind == ProviderKind::anthropic) << name;
        EXPECT_EQ(w.attribution_headers, c.kind == ProviderKind::openrouter) << name;
        EXPECT_EQ(w.url == UrlLayout::gemini_generate_content, c.kind == ProviderKind::gemini_native) << name;
    }
}

TEST(ProviderWire, EveryKindFromMistralToFalconIsAKeyedBearerChatProvider) {
    const auto& kinds = core::config::all_provider_kinds();
    std::size_t n = 0;
    // The enum value of mistral serves as an index into the list, so the list has to keep enum
    // order. A kind added after mistral falls under these checks without further edits, apart from
    // the count below.
    for (std::size_t i = static_cast<std::size_t>(ProviderKind::mistral); i < kinds.size(); ++i, ++n) {
        const ProviderWire& w = provider_wire(kinds[i]);
        const auto name = core::config::provider_kind_name(kinds[i]);
        EXPECT_EQ(w.kind, kinds[i]) << name;
        EXPECT_EQ(w.dialect, NativeDialect::chat) << name;
        EXPECT_EQ(w.auth, AuthHeader::bearer) << name;
        EXPECT_TRUE(w.key_required) << name;
        EXPECT_EQ(w.url, UrlLayout::join_base) << name;
    }
    // Guards the loop itself: had the start index been past the end, no expectation would have run
    // and the test would pass. Adding or removing a kind in this range means changing the number.
    EXPECT_EQ(n, 34u);
}

// The kinds whose chat API takes "stream_options" (or ignores members it does not know) are
// asked for a stream's usage; every other kind never gets the member.
TEST(ProviderWire, StreamUsageIsAskedOnlyOfTheKindsKnownToTakeIt) {
    const ProviderKind asked[] = {ProviderKind::openai, ProviderKind::ollama,   ProviderKind::ollama_cloud,
                                  ProviderKind::llama_cpp, ProviderKind::azure_openai, ProviderKind::groq,
                                  ProviderKind::xai,    ProviderKind::deepseek, ProviderKind::qwen,
                                  ProviderKind::doubao};
    for (const ProviderKind kind : core::config::all_provider_kinds()) {
        // A kind missing from the list, such as openai_compatible, must have a value other than
        // ask, so a new kind fails here if it asks without being listed.
        const bool listed = std::find(std::begin(asked), std::end(asked), kind) != std::end(asked);
        EXPECT_EQ(provider_wire(kind).stream_usage == StreamUsage::ask, listed) << core::config::provider_kind_name(kind);
    }
}

}  // namespace
}  // namespace zarvex::proxy
