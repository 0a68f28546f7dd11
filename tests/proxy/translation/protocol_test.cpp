/*
 * Checks the two lookups behind a translation: path and provider kind give a client and an
 * upstream protocol, and such a pair gives a translator entry or null.
 */
#include <gtest/gtest.h>

#include "proxy/translation/protocol.hpp"

using namespace zarvex::proxy::translation;
using W = WireProtocol;
using K = ProviderKind;

TEST(ProtocolRoute, ResolvesByPathAndKind) {
    struct Case {
        const char* path;
        K kind;
        W client;
        W upstream;
    };
    // The upstream depends on both inputs: openai yields Chat for chat completions but Responses
    // for the responses path, where openai_compatible yields Chat. Paths match by case, so
    // "/V1/messages" is Other.
    const Case cases[] = {
        {"/v1/chat/completions", K::anthropic, W::Chat, W::Messages},
        {"/v1/chat/completions", K::gemini_native, W::Chat, W::GenerateContent},
        {"/v1/chat/completions", K::gemini_interactions, W::Chat, W::Interactions},
        {"/v1/chat/completions", K::openai, W::Chat, W::Chat},
        {"/v1/responses", K::openai, W::Responses, W::Responses},
        {"/v1/responses", K::openai_compatible, W::Responses, W::Chat},
        {"/v1/responses", K::anthropic, W::Responses, W::Messages},
        {"/v1/messages", K::anthropic, W::Messages, W::Messages},
        {"/v1/messages", K::groq, W::Messages, W::Chat},
        {"/v1/embeddings", K::gemini_interactions, W::Other, W::Interactions},
        {"/v1/embeddings", K::gemini_native, W::Other, W::Other},
        {"/V1/messages", K::anthropic, W::Other, W::Other},
    };
    for (const auto& c : cases) {
        auto r = resolve_protocol_route(c.path, c.kind, RoleProfile::system_only);
        EXPECT_EQ(r.client, c.client) << c.path;
        EXPECT_EQ(r.upstream, c.upstream) << c.path;
        // The role profile is handed through unchanged, whatever the path.
        EXPECT_EQ(r.role_profile, RoleProfile::system_only);
    }
}

TEST(ProtocolRoute, TableRowsAndKinds) {
    // These lookups are dereferenced directly, so a missing row would crash the test instead of
    // failing an expectation.
    EXPECT_EQ(find_translator(W::Chat, W::Messages)->kind, 1);
    EXPECT_EQ(find_translator(W::Messages, W::Chat)->kind, 0);
    EXPECT_EQ(find_translator(W::Responses, W::Interactions)->kind, 9);
    // Null covers equal protocols as well as unsupported pairs, so callers must test the pointer
    // before using it.
    EXPECT_EQ(find_translator(W::Chat, W::Responses), nullptr);
    EXPECT_EQ(find_translator(W::Chat, W::Chat), nullptr);
    EXPECT_EQ(find_translator(W::Other, W::Interactions), nullptr);
}
