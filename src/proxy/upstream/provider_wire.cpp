/*
 * Maps each provider kind to its fixed wire traits through one constant table. A lookup uses the
 * kind's numeric value as the row index, so it never searches and the rows must stand in enum
 * order, which is checked while compiling. A row spells out its dialect and key header and leaves
 * every unnamed field at the default of `ProviderWire`. A second function turns the row's
 * authentication form into a header name. Nothing here changes at run time, so any thread may read
 * it without a lock.
 */
#include "proxy/upstream/provider_wire.hpp"

namespace zarvex::proxy {
namespace {

using K = core::config::ProviderKind;
using D = NativeDialect;
using A = AuthHeader;
using U = UrlLayout;
using S = StreamUsage;

// Designated fields must follow the declaration order of `ProviderWire`, and what a row omits
// takes that struct's default. The `openai_compatible` row, for example, ends up with no required
// key, the joined URL and `StreamUsage::never`, so a streamed request to such a server asks for no
// usage. The three Gemini kinds differ on purpose: `gemini` speaks the chat dialect with a bearer
// key, `gemini_native` needs its own URL layout, and `gemini_interactions` has its own dialect but
// keeps the joined URL.
constexpr ProviderWire kWireRows[core::config::kProviderKindCount] = {
    {.kind = K::openai, .dialect = D::chat_and_responses, .auth = A::bearer, .stream_usage = S::ask},
    {.kind = K::anthropic, .dialect = D::messages, .auth = A::x_api_key, .anthropic_version = true},
    {.kind = K::openai_compatible, .dialect = D::chat, .auth = A::bearer},
    {.kind = K::ollama, .dialect = D::chat, .auth = A::bearer, .stream_usage = S::ask},
    {.kind = K::ollama_cloud, .dialect = D::chat, .auth = A::bearer, .key_required = true, .stream_usage = S::ask},
    {.kind = K::llama_cpp, .dialect = D::chat, .auth = A::bearer, .stream_usage = S::ask},
    {.kind = K::openrouter, .dialect = D::chat, .auth = A::bearer, .key_required = true, .attribution_headers = true},
    {.kind = K::tei, .dialect = D::chat, .auth = A::bearer},
    {.kind = K::azure_openai, .dialect = D::chat, .auth = A::api_key, .stream_usage = S::ask},
    {.kind = K::bedrock, .dialect = D::chat, .auth = A::bearer},
    {.kind = K::vertex, .dialect = D::chat, .auth = A::bearer},
    {.kind = K::gemini, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::gemini_native, .dialect = D::generate_content, .auth = A::x_goog_api_key, .key_required = true, .url = U::gemini_generate_content},
    {.kind = K::gemini_interactions, .dialect = D::interactions, .auth = A::x_goog_api_key, .key_required = true},
    {.kind = K::mistral, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::groq, .dialect = D::chat, .auth = A::bearer, .key_required = true, .stream_usage = S::ask},
    {.kind = K::xai, .dialect = D::chat, .auth = A::bearer, .key_required = true, .stream_usage = S::ask},
    {.kind = K::meta_llama_api, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::cohere, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::perplexity, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::together, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::fireworks, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::databricks, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::aleph_alpha, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::nebius, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::ovhcloud, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::scaleway, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::deepseek, .dialect = D::chat, .auth = A::bearer, .key_required = true, .stream_usage = S::ask},
    {.kind = K::qwen, .dialect = D::chat, .auth = A::bearer, .key_required = true, .stream_usage = S::ask},
    {.kind = K::zhipu, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::kimi, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::ernie, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::doubao, .dialect = D::chat, .auth = A::bearer, .key_required = true, .stream_usage = S::ask},
    {.kind = K::hunyuan, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::yi, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::minimax, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::baichuan, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::gigachat, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::yandex_gpt, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::cloud_ru, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::mts_ai, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::naver, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::upstage, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::rinna, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::rakuten, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::sarvam, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::krutrim, .dialect = D::chat, .auth = A::bearer, .key_required = true},
    {.kind = K::falcon, .dialect = D::chat, .auth = A::bearer, .key_required = true},
};

// Compares each row's kind with its position. A forgotten last row is caught too: the array's
// missing elements are zero-initialized, so their kind is 0, which differs from any index above 0.
// A surplus row already fails on the array bound.
constexpr bool rows_in_kind_order() {
    for (std::size_t i = 0; i < core::config::kProviderKindCount; ++i)
        if (static_cast<std::size_t>(kWireRows[i].kind) != i) return false;
    return true;
}
// Stops the build when a new kind is added without its row, or when two rows are swapped; without
// it a provider would silently get its neighbour's dialect and key header.
static_assert(rows_in_kind_order(), "one wire row per provider kind, in kind order");

}  // namespace

// Indexes without a range check, so `kind` must be a real enumerator and not a number cast from
// outside. The reference points into static storage and stays valid for the whole run.
const ProviderWire& provider_wire(core::config::ProviderKind kind) { return kWireRows[static_cast<std::size_t>(kind)]; }

// Gives the name only; the value differs by form, since `bearer` alone puts "Bearer " before the
// key. The views point at string literals, so callers may keep them.
std::string_view auth_header_name(AuthHeader auth) {
    switch (auth) {
        case AuthHeader::bearer: return "authorization";
        case AuthHeader::x_api_key: return "x-api-key";
        case AuthHeader::api_key: return "api-key";
        case AuthHeader::x_goog_api_key: return "x-goog-api-key";
    }
    // Reached only for a value outside the enumerators. The switch has no default on purpose of
    // coverage: a compiler that checks enum switches can then report a form added without its
    // case.
    return "authorization";
}

}  // namespace zarvex::proxy
