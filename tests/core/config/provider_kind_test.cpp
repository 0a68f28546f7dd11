#include <gtest/gtest.h>

#include "core/config/provider_kind.hpp"

using namespace zarvex::core::config;

TEST(ProviderKind, NamesRoundTripInOrder) {
    const auto& kinds = all_provider_kinds();
    EXPECT_EQ(provider_kind_name(kinds.front()), "openai");
    EXPECT_EQ(provider_kind_name(kinds.back()), "falcon");
    EXPECT_EQ(provider_kind_display_name(ProviderKind::openai_compatible), "OpenaiCompatible");
    EXPECT_EQ(provider_kind_display_name(ProviderKind::yandex_gpt), "YandexGpt");
    for (auto k : kinds) EXPECT_EQ(provider_kind_from_name(provider_kind_name(k)), k);
    EXPECT_FALSE(provider_kind_from_name("OpenAI"));
    EXPECT_FALSE(provider_kind_from_name("openai-compatible"));
    EXPECT_FALSE(provider_kind_from_name(" openai"));
}

TEST(RoleProfile, LookupOrder) {
    ModelRoleProfiles map{{"custom-developer-template", RoleProfile::openai}};
    EXPECT_EQ(role_profile_for_model(ProviderKind::openai_compatible, std::nullopt, {}, "m"), RoleProfile::system_only);
    EXPECT_EQ(role_profile_for_model(ProviderKind::openai, std::nullopt, {}, "m"), RoleProfile::openai);
    EXPECT_EQ(role_profile_for_model(ProviderKind::anthropic, std::nullopt, {}, std::nullopt), RoleProfile::anthropic);
    EXPECT_EQ(role_profile_for_model(ProviderKind::ollama, RoleProfile::openai, {}, "m"), RoleProfile::openai);
    EXPECT_EQ(role_profile_for_model(ProviderKind::openai_compatible, std::nullopt, map, "custom-developer-template"),
              RoleProfile::openai);
    EXPECT_EQ(role_profile_for_model(ProviderKind::openai_compatible, std::nullopt, map, "Custom-Developer-Template"),
              RoleProfile::system_only);
    EXPECT_EQ(role_profile_for_model(ProviderKind::openai_compatible, std::nullopt, map, std::nullopt),
              RoleProfile::system_only);
    EXPECT_EQ(role_profile_display_name(RoleProfile::system_only), "SystemOnly");
    EXPECT_EQ(role_profile_from_name("system_only"), RoleProfile::system_only);
    EXPECT_FALSE(role_profile_from_name("System_Only"));
}
