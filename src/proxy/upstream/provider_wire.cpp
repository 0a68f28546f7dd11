#include "proxy/upstream/provider_wire.hpp"

namespace zarvex::proxy {
namespace {

using K = core::config::ProviderKind;
using D = NativeDialect;
using A = AuthHeader;
using U = UrlLayout;

constexpr ProviderWire kWireRows[core::config::kProviderKindCount] = {
    {K::openai, D::chat_and_responses, A::bearer, false, false, false, U::join_base},
    {K::anthropic, D::messages, A::x_api_key, true, false, false, U::join_base},
    {K::openai_compatible, D::chat, A::bearer, false, false, false, U::join_base},
    {K::ollama, D::chat, A::bearer, false, false, false, U::join_base},
    {K::ollama_cloud, D::chat, A::bearer, false, true, false, U::join_base},
    {K::llama_cpp, D::chat, A::bearer, false, false, false, U::join_base},
    {K::openrouter, D::chat, A::bearer, false, true, true, U::join_base},
    {K::tei, D::chat, A::bearer, false, false, false, U::join_base},
    {K::azure_openai, D::chat, A::api_key, false, false, false, U::join_base},
    {K::bedrock, D::chat, A::bearer, false, false, false, U::join_base},
    {K::vertex, D::chat, A::bearer, false, false, false, U::join_base},
    {K::gemini, D::chat, A::bearer, false, true, false, U::join_base},
    {K::gemini_native, D::generate_content, A::x_goog_api_key, false, true, false, U::gemini_generate_content},
    {K::gemini_interactions, D::interactions, A::x_goog_api_key, false, true, false, U::join_base},
    {K::mistral, D::chat, A::bearer, false, true, false, U::join_base},
    {K::groq, D::chat, A::bearer, false, true, false, U::join_base},
    {K::xai, D::chat, A::bearer, false, true, false, U::join_base},
    {K::meta_llama_api, D::chat, A::bearer, false, true, false, U::join_base},
    {K::cohere, D::chat, A::bearer, false, true, false, U::join_base},
    {K::perplexity, D::chat, A::bearer, false, true, false, U::join_base},
    {K::together, D::chat, A::bearer, false, true, false, U::join_base},
    {K::fireworks, D::chat, A::bearer, false, true, false, U::join_base},
    {K::databricks, D::chat, A::bearer, false, true, false, U::join_base},
    {K::aleph_alpha, D::chat, A::bearer, false, true, false, U::join_base},
    {K::nebius, D::chat, A::bearer, false, true, false, U::join_base},
    {K::ovhcloud, D::chat, A::bearer, false, true, false, U::join_base},
    {K::scaleway, D::chat, A::bearer, false, true, false, U::join_base},
    {K::deepseek, D::chat, A::bearer, false, true, false, U::join_base},
    {K::qwen, D::chat, A::bearer, false, true, false, U::join_base},
    {K::zhipu, D::chat, A::bearer, false, true, false, U::join_base},
    {K::kimi, D::chat, A::bearer, false, true, false, U::join_base},
    {K::ernie, D::chat, A::bearer, false, true, false, U::join_base},
    {K::doubao, D::chat, A::bearer, false, true, false, U::join_base},
    {K::hunyuan, D::chat, A::bearer, false, true, false, U::join_base},
    {K::yi, D::chat, A::bearer, false, true, false, U::join_base},
    {K::minimax, D::chat, A::bearer, false, true, false, U::join_base},
    {K::baichuan, D::chat, A::bearer, false, true, false, U::join_base},
    {K::gigachat, D::chat, A::bearer, false, true, false, U::join_base},
    {K::yandex_gpt, D::chat, A::bearer, false, true, false, U::join_base},
    {K::cloud_ru, D::chat, A::bearer, false, true, false, U::join_base},
    {K::mts_ai, D::chat, A::bearer, false, true, false, U::join_base},
    {K::naver, D::chat, A::bearer, false, true, false, U::join_base},
    {K::upstage, D::chat, A::bearer, false, true, false, U::join_base},
    {K::rinna, D::chat, A::bearer, false, true, false, U::join_base},
    {K::rakuten, D::chat, A::bearer, false, true, false, U::join_base},
    {K::sarvam, D::chat, A::bearer, false, true, false, U::join_base},
    {K::krutrim, D::chat, A::bearer, false, true, false, U::join_base},
    {K::falcon, D::chat, A::bearer, false, true, false, U::join_base},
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
