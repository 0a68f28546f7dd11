/*
 * Decides which wire format each side of a request speaks and supplies the functions that convert
 * between the two. The path and provider kind give a route, and the route's client and upstream
 * formats then select a row of a constant table. Each row pairs a request converter with the
 * response and stream converters that run the opposite way. Most pairs that do not involve chat on
 * either side are built by chaining two converters through the chat format. Equal formats have no
 * row, so callers must handle that case before treating a failed lookup as unsupported.
 */
#include "proxy/translation/protocol.hpp"

#include "proxy/translation/request.hpp"
#include "proxy/translation/response.hpp"
#include "proxy/translation/stream_translator.hpp"

namespace zarvex::proxy::translation {
namespace {

using W = WireProtocol;
using Value = nlohmann::json;

// Wraps a plain value in a Result, so converters that cannot refuse fit the `convert_request`
// signature.
Result<Value> ok(Value v) { return v; }

// Composed converters: the first one's value goes straight to the second.
Result<Value> chat_req_to_anthropic(Value b) { return ok(chat_to_anthropic_request(std::move(b))); }
Result<Value> responses_req_to_chat(Value b) { return ok(responses_to_chat_request(std::move(b))); }
Result<Value> responses_req_to_anthropic(Value b) {
    return ok(chat_to_anthropic_request(responses_to_chat_request(std::move(b))));
}
Result<Value> anthropic_req_to_chat(Value b) { return ok(anthropic_to_chat_request(std::move(b))); }
// No `ok` here: the second converter already returns a Result, and its refusal passes straight
// through.
Result<Value> anthropic_req_to_gemini(Value b) { return chat_to_gemini_request(anthropic_to_chat_request(std::move(b))); }
Result<Value> responses_req_to_gemini(Value b) { return chat_to_gemini_request(responses_to_chat_request(std::move(b))); }
Result<Value> anthropic_req_to_interactions(Value b) {
    return chat_to_interactions_request(anthropic_to_chat_request(std::move(b)));
}

// Answers run the other way round from requests: the provider's format to chat first, then chat to
// the client's.
Value anthropic_resp_to_responses(Value b) { return chat_to_responses_response(anthropic_to_chat_response(std::move(b))); }
Value gemini_resp_to_anthropic(Value b) { return chat_to_anthropic_response(gemini_to_chat_response(std::move(b))); }
Value gemini_resp_to_responses(Value b) { return chat_to_responses_response(gemini_to_chat_response(std::move(b))); }
Value interactions_resp_to_anthropic(Value b) {
    return chat_to_anthropic_response(interactions_to_chat_response(std::move(b)));
}
Value interactions_resp_to_responses(Value b) {
    return chat_to_responses_response(interactions_to_chat_response(std::move(b)));
}

// In the Responses to Messages row, a request goes from Responses to chat to Anthropic and the
// answer comes back from Anthropic to chat to Responses. The third column is not the row's
// position: the first row has 1 and the fourth 0. With fewer rows than `kTranslatorRowCount`, the
// rest would be zeroed, reading as Chat to Chat with null function pointers.
constexpr TranslatorRow kRows[kTranslatorRowCount] = {
    {W::Chat, W::Messages, 1, chat_req_to_anthropic, anthropic_to_chat_response, anthropic_to_chat_stream},
    {W::Responses, W::Chat, 2, responses_req_to_chat, chat_to_responses_response, chat_to_responses_stream},
    {W::Responses, W::Messages, 3, responses_req_to_anthropic, anthropic_resp_to_responses, anthropic_to_responses_stream},
    {W::Messages, W::Chat, 0, anthropic_req_to_chat, chat_to_anthropic_response, chat_to_anthropic_stream},
    {W::Chat, W::GenerateContent, 4, chat_to_gemini_request, gemini_to_chat_response, gemini_to_chat_stream},
    {W::Messages, W::GenerateContent, 5, anthropic_req_to_gemini, gemini_resp_to_anthropic, gemini_to_anthropic_stream},
    {W::Responses, W::GenerateContent, 6, responses_req_to_gemini, gemini_resp_to_responses, gemini_to_responses_stream},
    {W::Chat, W::Interactions, 7, chat_to_interactions_request, interactions_to_chat_response, interactions_to_chat_stream},
    {W::Messages, W::Interactions, 8, anthropic_req_to_interactions, interactions_resp_to_anthropic,
     interactions_to_anthropic_stream},
    {W::Responses, W::Interactions, 9, responses_to_interactions_request, interactions_resp_to_responses,
     interactions_to_responses_stream},
};

}  // namespace

// Points at the first row; the caller must stop after `kTranslatorRowCount` rows.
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
    // The two Gemini kinds choose their own format whatever the path; other kinds get the format
    // passed in.
    auto gemini_or = [&](W otherwise) {
        if (kind == ProviderKind::gemini_native) return W::GenerateContent;
        if (kind == ProviderKind::gemini_interactions) return W::Interactions;
        return otherwise;
    };
    // Paths are compared whole, so "/v1/messages/" with a trailing slash falls to the last branch.
    if (path == "/v1/chat/completions") {
        route.client = W::Chat;
        route.upstream = kind == ProviderKind::anthropic ? W::Messages : gemini_or(W::Chat);
    } else if (path == "/v1/responses") {
        route.client = W::Responses;
        // Only the openai kind takes Responses unchanged; a kind that is neither anthropic nor
        // Gemini gets Chat, which needs a conversion.
        route.upstream = kind == ProviderKind::openai      ? W::Responses
                         : kind == ProviderKind::anthropic ? W::Messages
                                                           : gemini_or(W::Chat);
    } else if (path == "/v1/messages") {
        route.client = W::Messages;
        route.upstream = kind == ProviderKind::anthropic ? W::Messages : gemini_or(W::Chat);
    } else {
        route.client = W::Other;
        // Other on both sides counts as equal formats. Other to Interactions has no row, and
        // `check_route_convertible` refuses it.
        route.upstream = kind == ProviderKind::gemini_interactions ? W::Interactions : W::Other;
    }
    return route;
}

}  // namespace zarvex::proxy::translation
