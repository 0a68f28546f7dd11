#pragma once
// Provider kinds and role profiles: what sort of upstream a provider is, and how its
// model template takes instruction turns. Every configuration fact that depends on the kind
// is a column of one row per kind (`provider_kind_facts`); adding a kind is adding a row.
// The wire facts (protocol, authentication header, URL layout) are rows of the upstream
// layer (proxy/upstream/provider_wire.hpp).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zarvex::core::config {

// The 48 provider kinds, in their fixed declaration order (other components rely on it).
enum class ProviderKind : std::uint8_t {
    openai, anthropic, openai_compatible, ollama, ollama_cloud, llama_cpp, openrouter, tei,
    azure_openai, bedrock, vertex, gemini, gemini_native, gemini_interactions, mistral, groq,
    xai, meta_llama_api, cohere, perplexity, together, fireworks, databricks, aleph_alpha,
    nebius, ovhcloud, scaleway, deepseek, qwen, zhipu, kimi, ernie, doubao, hunyuan, yi,
    minimax, baichuan, gigachat, yandex_gpt, cloud_ru, mts_ai, naver, upstage, rinna, rakuten,
    sarvam, krutrim, falcon,
};
inline constexpr std::size_t kProviderKindCount = 48;

const std::array<ProviderKind, kProviderKindCount>& all_provider_kinds();
// The configuration name: "openai_compatible".
std::string_view provider_kind_name(ProviderKind kind);
// The display name used in messages: "OpenaiCompatible".
std::string_view provider_kind_display_name(ProviderKind kind);

enum class RoleProfile : std::uint8_t { openai, system_only, anthropic };

// Where a provider's liveness probe goes when its probe path is "/".
enum class ProbeLayout : std::uint8_t {
    models,                     // base + "/models"
    v1_models,                  // base + "/v1/models"
    anthropic_v1_models,        // base + "/v1/models" with the anthropic-version header
    health,                     // base + "/health"
    bedrock_foundation_models,  // the control-plane host's "/foundation-models"
    vertex_publisher_models,    // "/publishers/google/models" of an OpenAPI endpoint, else "/models"
};

// The configuration facts of one provider kind.
struct ProviderKindFacts {
    ProviderKind kind;
    std::string_view name;                // configuration name, "openai_compatible"
    std::string_view display;             // name in messages, "OpenaiCompatible"
    RoleProfile default_role_profile;     // when neither the provider nor the model names one
    bool base_url_carries_version;        // `join_base_url` drops a leading "/v1" of the path
    bool env_keyed;                       // keys come from `api_key_env` only
    ProbeLayout probe;
};

// The row of `kind`.
const ProviderKindFacts& provider_kind_facts(ProviderKind kind);

// Variant texts for the record codec (codec.hpp), in declaration order.
template <class E>
struct EnumTraits;
template <>
struct EnumTraits<ProviderKind> {
    static constexpr std::array<std::string_view, kProviderKindCount> texts{
        "openai", "anthropic", "openai_compatible", "ollama", "ollama_cloud", "llama_cpp", "openrouter", "tei",
        "azure_openai", "bedrock", "vertex", "gemini", "gemini_native", "gemini_interactions", "mistral", "groq",
        "xai", "meta_llama_api", "cohere", "perplexity", "together", "fireworks", "databricks", "aleph_alpha",
        "nebius", "ovhcloud", "scaleway", "deepseek", "qwen", "zhipu", "kimi", "ernie", "doubao", "hunyuan", "yi",
        "minimax", "baichuan", "gigachat", "yandex_gpt", "cloud_ru", "mts_ai", "naver", "upstage", "rinna",
        "rakuten", "sarvam", "krutrim", "falcon",
    };
};
template <>
struct EnumTraits<RoleProfile> {
    static constexpr std::array<std::string_view, 3> texts{"openai", "system_only", "anthropic"};
};

std::string_view role_profile_display_name(RoleProfile p);  // "SystemOnly"

// The profile a kind takes when neither the provider nor the model names one.
RoleProfile default_role_profile(ProviderKind kind);

using ModelRoleProfiles = std::map<std::string, RoleProfile, std::less<>>;

// The model's own entry (exact name), else the provider's profile, else the kind's default.
RoleProfile role_profile_for_model(ProviderKind kind, std::optional<RoleProfile> role_profile,
                                   const ModelRoleProfiles& model_role_profiles,
                                   std::optional<std::string_view> model);

}  // namespace zarvex::core::config
