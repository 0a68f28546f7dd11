/*
 * Checks the names, default role profiles and per-kind facts of the provider kinds. The facts test
 * walks all_provider_kinds() and compares each kind with short lists of exceptions, so a kind in
 * neither list must follow the common rule.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/config/base_url.hpp"
#include "core/config/provider_kind.hpp"

using namespace zarvex::core::config;

// Pins both ends of the list, so adding a kind before the first or after the last fails here.
TEST(ProviderKind, NamesInOrder) {
    const auto& kinds = all_provider_kinds();
    EXPECT_EQ(provider_kind_name(kinds.front()), "openai");
    EXPECT_EQ(provider_kind_name(kinds.back()), "falcon");
    EXPECT_EQ(provider_kind_display_name(ProviderKind::openai_compatible), "OpenaiCompatible");
    EXPECT_EQ(provider_kind_display_name(ProviderKind::yandex_gpt), "YandexGpt");
}

// A profile passed in explicitly or found in the map takes the place of the kind's default. The
// map is searched by exact model name, so a change of case misses, and without a model name the
// default stands.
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
}

TEST(ProviderKindFacts, TheKindsWithTheirOwnRulesAndTheDefaultForTheRest) {
    // Kinds whose base URL does not carry the version, and kinds whose keys may be inline.
    const std::set<ProviderKind> unversioned = {
        ProviderKind::openai, ProviderKind::anthropic,     ProviderKind::openai_compatible,
        ProviderKind::ollama, ProviderKind::ollama_cloud,  ProviderKind::llama_cpp,
        ProviderKind::tei,    ProviderKind::gemini_native, ProviderKind::gemini_interactions};
    const std::set<ProviderKind> inline_keys = {
        ProviderKind::openai,    ProviderKind::anthropic,    ProviderKind::openai_compatible,
        ProviderKind::ollama,    ProviderKind::llama_cpp,    ProviderKind::tei,
        ProviderKind::azure_openai, ProviderKind::bedrock, ProviderKind::vertex};
    std::size_t system_only = 0;
    for (ProviderKind k : all_provider_kinds()) {
        const ProviderKindFacts& f = provider_kind_facts(k);
        // Guards the lookup itself: facts returned for the wrong kind would make the checks below
        // meaningless.
        EXPECT_EQ(f.kind, k);
        EXPECT_EQ(base_url_carries_version(k), !unversioned.count(k)) << f.name;
        EXPECT_EQ(f.env_keyed, !inline_keys.count(k)) << f.name;
        if (default_role_profile(k) == RoleProfile::system_only) ++system_only;
    }
    // A new kind that defaults to system_only changes this total, so the number must be updated
    // along with the list.
    EXPECT_EQ(system_only, 46u);
    EXPECT_EQ(provider_kind_facts(ProviderKind::tei).probe, ProbeLayout::health);
    EXPECT_EQ(provider_kind_facts(ProviderKind::groq).probe, ProbeLayout::models);
}
