#include "proxy/translation/protocol.hpp"

namespace zarvex::proxy::translation {
namespace {

using W = WireProtocol;

constexpr TranslatorRow kRows[kTranslatorRowCount] = {
    {W::Chat, W::Messages, 1},
    {W::Responses, W::Chat, 2},
    {W::Responses, W::Messages, 3},
    {W::Messages, W::Chat, 0},
    {W::Chat, W::GenerateContent, 4},
    {W::Messages, W::GenerateContent, 5},
    {W::Responses, W::GenerateContent, 6},
    {W::Chat, W::Interactions, 7},
    {W::Messages, W::Interactions, 8},
    {W::Responses, W::Interactions, 9},
};

}  // namespace

const TranslatorRow* translator_rows() { return kRows; }

const TranslatorRow* find_translator(WireProtocol client, WireProtocol upstream) {
    for (const auto& row : kRows) {
        if (row.from == client && row.to == upstream) return &row;
    }
    return nullptr;
}

ProtocolRoute resolve_protocol_route(std::string_view path, ProviderKind kind, RoleProfile role_profile) {
    ProtocolRoute route;
    route.role_profile = role_profile;
    auto gemini_or = [&](W otherwise) {
        if (kind == ProviderKind::gemini_native) return W::GenerateContent;
        if (kind == ProviderKind::gemini_interactions) return W::Interactions;
        return otherwise;
    };
    if (path == "/v1/chat/completions") {
        route.client = W::Chat;
        route.upstream = kind == ProviderKind::anthropic ? W::Messages : gemini_or(W::Chat);
    } else if (path == "/v1/responses") {
        route.client = W::Responses;
        route.upstream = kind == ProviderKind::openai      ? W::Responses
                         : kind == ProviderKind::anthropic ? W::Messages
                                                           : gemini_or(W::Chat);
    } else if (path == "/v1/messages") {
        route.client = W::Messages;
        route.upstream = kind == ProviderKind::anthropic ? W::Messages : gemini_or(W::Chat);
    } else {
        route.client = W::Other;
        route.upstream = kind == ProviderKind::gemini_interactions ? W::Interactions : W::Other;
    }
    return route;
}

}  // namespace zarvex::proxy::translation
