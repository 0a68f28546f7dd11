/*
 * Builds upstream URLs as plain text from a provider's base URL, with no parsing or validation.
 * Both public builders first strip the trailing slashes from the base, so a path that starts with
 * "/" joins with exactly one. The facts of the provider kind then decide whether a leading "/v1"
 * is dropped and which page a probe asks for.
 */
#include "core/config/base_url.hpp"

namespace zarvex::core::config {
namespace {

std::string_view trim_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    // The size test comes first because the subtraction would wrap around for a suffix longer than
    // `s`.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr std::string_view kBedrockRuntimePrefix = "https://bedrock-runtime.";
constexpr std::string_view kBedrockControlPrefix = "https://bedrock.";

std::string bedrock_probe(std::string_view base) {
    if (base.substr(0, kBedrockRuntimePrefix.size()) == kBedrockRuntimePrefix) {
        // Keeps only the rest of the host and drops any path: from "r1.example/v1" it takes
        // "r1.example" and puts the control prefix before it. Without a "/" the whole rest is
        // kept.
        std::string_view rest = base.substr(kBedrockRuntimePrefix.size());
        rest = rest.substr(0, rest.find('/'));
        return std::string(kBedrockControlPrefix) + std::string(rest) + "/foundation-models";
    }
    while (ends_with(base, "/v1")) base.remove_suffix(3);
    return std::string(base) + "/foundation-models";
}

}  // namespace

bool base_url_carries_version(ProviderKind kind) { return provider_kind_facts(kind).base_url_carries_version; }

std::string join_base_url(ProviderKind kind, std::string_view api_base, std::string_view path) {
    const std::string_view base = trim_trailing_slashes(api_base);
    // Avoids a doubled version: base "host/v1/" and path "/v1/chat" give "host/v1/chat".
    if (base_url_carries_version(kind) && path.substr(0, 3) == "/v1") path.remove_prefix(3);
    // Made at its whole length at once: one allocation, no regrowth.
    std::string out;
    out.reserve(base.size() + path.size());
    out.append(base).append(path);
    return out;
}

ProbeEndpoint provider_probe_endpoint(ProviderKind kind, std::string_view api_base, std::string_view path) {
    const std::string_view base = trim_trailing_slashes(api_base);
    ProbeEndpoint out;
    // An explicit path bypasses the kind's layout, including its extra headers and the version
    // handling.
    if (path != "/") {
        out.url = std::string(base) + std::string(path);
        return out;
    }
    switch (provider_kind_facts(kind).probe) {
        case ProbeLayout::v1_models: out.url = std::string(base) + "/v1/models"; break;
        case ProbeLayout::anthropic_v1_models:
            out.url = std::string(base) + "/v1/models";
            out.headers.emplace_back("anthropic-version", "2023-06-01");
            break;
        case ProbeLayout::health: out.url = std::string(base) + "/health"; break;
        case ProbeLayout::bedrock_foundation_models: out.url = bedrock_probe(base); break;
        case ProbeLayout::vertex_publisher_models: {
            constexpr std::string_view kOpenapi = "/endpoints/openapi";
            // The model list is not below the OpenAPI endpoint, so that suffix is cut first:
            // "host/p/endpoints/openapi" becomes "host/p/publishers/google/models".
            if (ends_with(base, kOpenapi)) {
                out.url = std::string(base.substr(0, base.size() - kOpenapi.size())) + "/publishers/google/models";
            } else {
                out.url = std::string(base) + "/models";
            }
            break;
        }
        case ProbeLayout::models: out.url = std::string(base) + "/models"; break;
    }
    return out;
}

}  // namespace zarvex::core::config
