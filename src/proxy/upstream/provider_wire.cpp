#include "proxy/upstream/provider_wire.hpp"

namespace zarvex::proxy {
namespace {

using K = core::config::ProviderKind;
using D = NativeDialect;
using A = AuthHeader;
using U = UrlLayout;
using S = StreamUsage;

constexpr ProviderWire kWireRows[core::config::kProviderKindCount] = {
    {K::openai, D::chat_and_responses, A::bearer, false, false, false, U::join_base, S::ask},
    {K::anthropic, D::messages, A::x_api_key, true, false, false, U::join_base, S::never},
    {K::openai_compatible, D::chat, A::bearer, false, false, false, U::join_base, S::never},
    {K::ollama, D::chat, A::bearer, false, false, false, U::join_base, S::ask},
    {K::ollama_cloud, D::chat, A::bearer, false, true, false, U::join_base, S::ask},
    {K::llama_cpp, D::chat, A::bearer, false, false, false, U::join_base, S::ask},
    {K::openrouter, D::chat, A::bearer, false, true, true, U::join_base, S::never},
    {K::tei, D::chat, A::bearer, false, false, false, U::join_base, S::never},
    {K::azure_openai, D::chat, A::api_key, false, false, false, U::join_base, S::ask},
    {K::bedrock, D::chat, A::bearer, false, false, false, U::join_base, S::never},
    {K::vertex, D::chat, A::bearer, false, false, false, U::join_base, S::never},
    {K::gemini, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::gemini_native, D::generate_content, A::x_goog_api_key, false, true, false, U::gemini_generate_content, S::never},
    {K::gemini_interactions, D::interactions, A::x_goog_api_key, false, true, false, U::join_base, S::never},
    {K::mistral, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::groq, D::chat, A::bearer, false, true, false, U::join_base, S::ask},
    {K::xai, D::chat, A::bearer, false, true, false, U::join_base, S::ask},
    {K::meta_llama_api, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::cohere, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::perplexity, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::together, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::fireworks, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::databricks, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::aleph_alpha, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::nebius, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::ovhcloud, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::scaleway, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::deepseek, D::chat, A::bearer, false, true, false, U::join_base, S::ask},
    {K::qwen, D::chat, A::bearer, false, true, false, U::join_base, S::ask},
    {K::zhipu, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::kimi, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::ernie, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::doubao, D::chat, A::bearer, false, true, false, U::join_base, S::ask},
    {K::hunyuan, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::yi, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::minimax, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::baichuan, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::gigachat, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::yandex_gpt, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::cloud_ru, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::mts_ai, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::naver, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::upstage, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::rinna, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::rakuten, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::sarvam, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::krutrim, D::chat, A::bearer, false, true, false, U::join_base, S::never},
    {K::falcon, D::chat, A::bearer, false, true, false, U::join_base, S::never},
};

constexpr bool rows_in_kind_order() {
    for (std::size_t i = 0; i < core::config::kProviderKindCount; ++i)
        if (static_cast<std::size_t>(kWireRows[i].kind) != i) return false;
    return true;
}
static_assert(rows_in_kind_order(), "one wire row per provider kind, in kind order");

}  // namespace

const ProviderWire& provider_wire(core::config::ProviderKind kind) { return kWireRows[static_cast<std::size_t>(kind)]; }

std::string_view auth_header_name(AuthHeader auth) {
    switch (auth) {
        case AuthHeader::bearer: return "authorization";
        case AuthHeader::x_api_key: return "x-api-key";
        case AuthHeader::api_key: return "api-key";
        case AuthHeader::x_goog_api_key: return "x-goog-api-key";
    }
    return "authorization";
}

}  // namespace zarvex::proxy
