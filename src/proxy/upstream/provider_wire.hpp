#pragma once
// What each provider kind expects on the wire: the dialect its chat-style endpoints speak,
// the header that carries its key, whether a key is required, the extra headers it gets,
// how its request URL is laid out and whether a streamed chat request asks for usage. One row per `ProviderKind`, in kind order; the upstream
// send reads these instead of switching on the kind. The configuration facts of a kind
// (names, default role profile, versioned base URLs, probes) are rows in core/config.

#include <cstdint>
#include <string_view>

#include "core/config/provider_kind.hpp"

namespace zarvex::proxy {

// The dialect a provider speaks for chat-style requests.
enum class NativeDialect : std::uint8_t {
    chat,                // OpenAI chat completions
    chat_and_responses,  // chat completions, and OpenAI Responses for Responses clients
    messages,            // Anthropic Messages
    generate_content,    // Gemini generateContent
    interactions,        // Gemini Interactions (every endpoint)
};

// The header that carries the provider key, when a key is present.
enum class AuthHeader : std::uint8_t {
    bearer,          // "authorization": "Bearer {key}"
    x_api_key,       // "x-api-key": key
    api_key,         // "api-key": key
    x_goog_api_key,  // "x-goog-api-key": key
};

// How the upstream URL is made.
enum class UrlLayout : std::uint8_t {
    join_base,                // `join_base_url` of the base and the upstream path
    gemini_generate_content,  // the model's generateContent URL
};

// Whether a streamed chat-completions request asks the provider for the stream's usage
// ("stream_options": {"include_usage": true}), which then ends the stream with a chunk
// whose "choices" is empty and which carries "usage". Only APIs known to take the member
// get it: one that refuses members it does not know must never see it.
enum class StreamUsage : std::uint8_t {
    never,  // not known to take it
    ask,    // takes it (or ignores members it does not know)
};

// A row names its kind, dialect and authentication form, and what differs from the usual
// case: no flag set, the URL joined to the base, no usage asked of a stream.
struct ProviderWire {
    core::config::ProviderKind kind;
    NativeDialect dialect;
    AuthHeader auth;
    bool anthropic_version = false;    // every request carries "anthropic-version", key or not
    bool key_required = false;         // a send without a key is refused
    bool attribution_headers = false;  // "HTTP-Referer" and "X-Title" from the environment
    UrlLayout url = UrlLayout::join_base;
    StreamUsage stream_usage = StreamUsage::never;
};

// The row of `kind`.
const ProviderWire& provider_wire(core::config::ProviderKind kind);

// The header name of an authentication form, lower case.
std::string_view auth_header_name(AuthHeader auth);

}  // namespace zarvex::proxy
