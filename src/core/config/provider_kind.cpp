/*
 * Holds one constant row of facts per provider kind and answers questions about a kind by indexing
 * that table with the enumerator's value. Names, display names and the default role profile are
 * columns read through the same row lookup. Since position stands for identity, a compile-time
 * check ties the order and spelling of the rows to the enum and to the codec's texts. The role
 * profile of a model is resolved from three levels, of which the table supplies the last.
 */
#include "core/config/provider_kind.hpp"

namespace zarvex::core::config {
namespace {

using K = ProviderKind;
using R = RoleProfile;
using P = ProbeLayout;

// Rows must stand in the order of the enum, because lookups use the position and not the `kind`
// column. A new kind needs its enumerator, the raised count, its codec text and its row at the
// same position. The columns are independent: gemini and gemini_native, for instance, differ in
// whether the base URL carries the version, though both are env-keyed and probe "/models".
constexpr ProviderKindFacts kKindRows[kProviderKindCount] = {
    {K::openai, "openai", "Openai", R::openai, false, false, P::v1_models},
    {K::anthropic, "anthropic", "Anthropic", R::anthropic, false, false, P::anthropic_v1_models},
    {K::openai_compatible, "openai_compatible", "OpenaiCompatible", R::system_only, false, false, P::v1_models},
    {K::ollama, "ollama", "Ollama", R::system_only, false, false, P::v1_models},
    {K::ollama_cloud, "ollama_cloud", "OllamaCloud", R::system_only, false, true, P::v1_models},
    {K::llama_cpp, "llama_cpp", "LlamaCpp", R::system_only, false, false, P::v1_models},
    {K::openrouter, "openrouter", "Openrouter", R::system_only, true, true, P::models},
    {K::tei, "tei", "Tei", R::system_only, false, false, P::health},
    {K::azure_openai, "azure_openai", "AzureOpenai", R::system_only, true, false, P::models},
    {K::bedrock, "bedrock", "Bedrock", R::system_only, true, false, P::bedrock_foundation_models},
    {K::vertex, "vertex", "Vertex", R::system_only, true, false, P::vertex_publisher_models},
    {K::gemini, "gemini", "Gemini", R::system_only, true, true, P::models},
    {K::gemini_native, "gemini_native", "GeminiNative", R::system_only, false, true, P::models},
    {K::gemini_interactions, "gemini_interactions", "GeminiInteractions", R::system_only, false, true, P::models},
    {K::mistral, "mistral", "Mistral", R::system_only, true, true, P::models},
    {K::groq, "groq", "Groq", R::system_only, true, true, P::models},
    {K::xai, "xai", "Xai", R::system_only, true, true, P::models},
    {K::meta_llama_api, "meta_llama_api", "MetaLlamaApi", R::system_only, true, true, P::models},
    {K::cohere, "cohere", "Cohere", R::system_only, true, true, P::models},
    {K::perplexity, "perplexity", "Perplexity", R::system_only, true, true, P::models},
    {K::together, "together", "Together", R::system_only, true, true, P::models},
    {K::fireworks, "fireworks", "Fireworks", R::system_only, true, true, P::models},
    {K::databricks, "databricks", "Databricks", R::system_only, true, true, P::models},
    {K::aleph_alpha, "aleph_alpha", "AlephAlpha", R::system_only, true, true, P::models},
    {K::nebius, "nebius", "Nebius", R::system_only, true, true, P::models},
    {K::ovhcloud, "ovhcloud", "Ovhcloud", R::system_only, true, true, P::models},
    {K::scaleway, "scaleway", "Scaleway", R::system_only, true, true, P::models},
    {K::deepseek, "deepseek", "Deepseek", R::system_only, true, true, P::models},
    {K::qwen, "qwen", "Qwen", R::system_only, true, true, P::models},
    {K::zhipu, "zhipu", "Zhipu", R::system_only, true, true, P::models},
    {K::kimi, "kimi", "Kimi", R::system_only, true, true, P::models},
    {K::ernie, "ernie", "Ernie", R::system_only, true, true, P::models},
    {K::doubao, "doubao", "Doubao", R::system_only, true, true, P::models},
    {K::hunyuan, "hunyuan", "Hunyuan", R::system_only, true, true, P::models},
    {K::yi, "yi", "Yi", R::system_only, true, true, P::models},
    {K::minimax, "minimax", "Minimax", R::system_only, true, true, P::models},
    {K::baichuan, "baichuan", "Baichuan", R::system_only, true, true, P::models},
    {K::gigachat, "gigachat", "Gigachat", R::system_only, true, true, P::models},
    {K::yandex_gpt, "yandex_gpt", "YandexGpt", R::system_only, true, true, P::models},
    {K::cloud_ru, "cloud_ru", "CloudRu", R::system_only, true, true, P::models},
    {K::mts_ai, "mts_ai", "MtsAi", R::system_only, true, true, P::models},
    {K::naver, "naver", "Naver", R::system_only, true, true, P::models},
    {K::upstage, "upstage", "Upstage", R::system_only, true, true, P::models},
    {K::rinna, "rinna", "Rinna", R::system_only, true, true, P::models},
    {K::rakuten, "rakuten", "Rakuten", R::system_only, true, true, P::models},
    {K::sarvam, "sarvam", "Sarvam", R::system_only, true, true, P::models},
    {K::krutrim, "krutrim", "Krutrim", R::system_only, true, true, P::models},
    {K::falcon, "falcon", "Falcon", R::system_only, true, true, P::models},
};

// `name` serves only the compile-time check below; `display` is what callers receive.
struct ProfileNames {
    std::string_view name;
    std::string_view display;
};

// Indexed by the value of RoleProfile, so the order must be that of its enumerators.
constexpr ProfileNames kProfileNames[3] = {
    {"openai", "Openai"}, {"system_only", "SystemOnly"}, {"anthropic", "Anthropic"}};

// Display names are not compared here, so a slip in one of them compiles.
constexpr bool rows_in_kind_order_with_codec_names() {
    for (std::size_t i = 0; i < kProviderKindCount; ++i) {
        // Also catches a missing row: the array would be filled up with zeroed rows, whose kind is
        // 0 and so differs from their index.
        if (static_cast<std::size_t>(kKindRows[i].kind) != i) return false;
        // The name is spelled both here and in the codec texts; a difference would let a kind be
        // read under one name and reported under another.
        if (kKindRows[i].name != EnumTraits<ProviderKind>::texts[i]) return false;
    }
    for (std::size_t i = 0; i < 3; ++i)
        if (kProfileNames[i].name != EnumTraits<RoleProfile>::texts[i]) return false;
    return true;
}
// Turns a misplaced or misspelt row into a build failure instead of wrong facts at run time.
static_assert(rows_in_kind_order_with_codec_names(), "one row per kind, in kind order, named as the codec texts");

}  // namespace

const std::array<ProviderKind, kProviderKindCount>& all_provider_kinds() {
    // Built on the first call and kept for the life of the program, so callers may hold on to the
    // reference.
    static const auto kinds = [] {
        std::array<ProviderKind, kProviderKindCount> out{};
        // The cast works because the enumerators count up from 0 without gaps.
        for (std::size_t i = 0; i < kProviderKindCount; ++i) out[i] = static_cast<ProviderKind>(i);
        return out;
    }();
    return kinds;
}

// No range check: `kind` must be a declared enumerator. The reference is to constant data and
// stays valid.
const ProviderKindFacts& provider_kind_facts(ProviderKind kind) { return kKindRows[static_cast<std::size_t>(kind)]; }

std::string_view provider_kind_name(ProviderKind kind) { return provider_kind_facts(kind).name; }

std::string_view provider_kind_display_name(ProviderKind kind) { return provider_kind_facts(kind).display; }

std::string_view role_profile_display_name(RoleProfile p) {
    return kProfileNames[static_cast<std::size_t>(p)].display;
}

RoleProfile default_role_profile(ProviderKind kind) { return provider_kind_facts(kind).default_role_profile; }

// For kind anthropic with provider profile system_only and a model entry "m1" = openai, model "m1"
// gives openai and "m2" gives system_only; the kind's own default is reached only when the
// provider's profile is absent too.
RoleProfile role_profile_for_model(ProviderKind kind, std::optional<RoleProfile> role_profile,
                                   const ModelRoleProfiles& model_role_profiles,
                                   std::optional<std::string_view> model) {
    if (model && !model_role_profiles.empty()) {
        // The map's transparent comparator lets the view be looked up without building a string.
        auto it = model_role_profiles.find(*model);
        if (it != model_role_profiles.end()) return it->second;
    }
    if (role_profile) return *role_profile;
    return default_role_profile(kind);
}

}  // namespace zarvex::core::config
