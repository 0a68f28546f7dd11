#include "core/config/provider_kind.hpp"

namespace zarvex::core::config {
namespace {

struct KindNames {
    std::string_view name;
    std::string_view display;
};

constexpr KindNames kKindNames[kProviderKindCount] = {
    {"openai", "Openai"}, {"anthropic", "Anthropic"}, {"openai_compatible", "OpenaiCompatible"},
    {"ollama", "Ollama"}, {"ollama_cloud", "OllamaCloud"}, {"llama_cpp", "LlamaCpp"},
    {"openrouter", "Openrouter"}, {"tei", "Tei"}, {"azure_openai", "AzureOpenai"}, {"bedrock", "Bedrock"},
    {"vertex", "Vertex"}, {"gemini", "Gemini"}, {"gemini_native", "GeminiNative"},
    {"gemini_interactions", "GeminiInteractions"}, {"mistral", "Mistral"}, {"groq", "Groq"}, {"xai", "Xai"},
    {"meta_llama_api", "MetaLlamaApi"}, {"cohere", "Cohere"}, {"perplexity", "Perplexity"},
    {"together", "Together"}, {"fireworks", "Fireworks"}, {"databricks", "Databricks"},
    {"aleph_alpha", "AlephAlpha"}, {"nebius", "Nebius"}, {"ovhcloud", "Ovhcloud"}, {"scaleway", "Scaleway"},
    {"deepseek", "Deepseek"}, {"qwen", "Qwen"}, {"zhipu", "Zhipu"}, {"kimi", "Kimi"}, {"ernie", "Ernie"},
    {"doubao", "Doubao"}, {"hunyuan", "Hunyuan"}, {"yi", "Yi"}, {"minimax", "Minimax"},
    {"baichuan", "Baichuan"}, {"gigachat", "Gigachat"}, {"yandex_gpt", "YandexGpt"}, {"cloud_ru", "CloudRu"},
    {"mts_ai", "MtsAi"}, {"naver", "Naver"}, {"upstage", "Upstage"}, {"rinna", "Rinna"},
    {"rakuten", "Rakuten"}, {"sarvam", "Sarvam"}, {"krutrim", "Krutrim"}, {"falcon", "Falcon"},
};

constexpr KindNames kProfileNames[3] = {
    {"openai", "Openai"}, {"system_only", "SystemOnly"}, {"anthropic", "Anthropic"}};

constexpr bool names_match_codec_texts() {
    for (std::size_t i = 0; i < kProviderKindCount; ++i)
        if (kKindNames[i].name != EnumTraits<ProviderKind>::texts[i]) return false;
    for (std::size_t i = 0; i < 3; ++i)
        if (kProfileNames[i].name != EnumTraits<RoleProfile>::texts[i]) return false;
    return true;
}
static_assert(names_match_codec_texts(), "kind and profile names must match the codec texts");

}  // namespace

const std::array<ProviderKind, kProviderKindCount>& all_provider_kinds() {
    static const auto kinds = [] {
        std::array<ProviderKind, kProviderKindCount> out{};
        for (std::size_t i = 0; i < kProviderKindCount; ++i) out[i] = static_cast<ProviderKind>(i);
        return out;
    }();
    return kinds;
}

std::string_view provider_kind_name(ProviderKind kind) { return kKindNames[static_cast<std::size_t>(kind)].name; }

std::string_view provider_kind_display_name(ProviderKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)].display;
}

std::optional<ProviderKind> provider_kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kProviderKindCount; ++i) {
        if (kKindNames[i].name == name) return static_cast<ProviderKind>(i);
    }
    return std::nullopt;
}

std::string_view role_profile_name(RoleProfile p) { return kProfileNames[static_cast<std::size_t>(p)].name; }

std::string_view role_profile_display_name(RoleProfile p) {
    return kProfileNames[static_cast<std::size_t>(p)].display;
}

std::optional<RoleProfile> role_profile_from_name(std::string_view name) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (kProfileNames[i].name == name) return static_cast<RoleProfile>(i);
    }
    return std::nullopt;
}

RoleProfile default_role_profile(ProviderKind kind) {
    switch (kind) {
        case ProviderKind::openai: return RoleProfile::openai;
        case ProviderKind::anthropic: return RoleProfile::anthropic;
        default: return RoleProfile::system_only;
    }
}

RoleProfile role_profile_for_model(ProviderKind kind, std::optional<RoleProfile> role_profile,
                                   const ModelRoleProfiles& model_role_profiles,
                                   std::optional<std::string_view> model) {
    if (model && !model_role_profiles.empty()) {
        auto it = model_role_profiles.find(*model);
        if (it != model_role_profiles.end()) return it->second;
    }
    if (role_profile) return *role_profile;
    return default_role_profile(kind);
}

}  // namespace zarvex::core::config
