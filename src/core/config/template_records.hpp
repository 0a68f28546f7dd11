#pragma once
// The prompt-templates section: template versions with their activation scopes,
// variables and decorators.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/config/codec.hpp"

namespace zarvex::core::config {

struct TemplateVariable {
    std::string name;  // required
    bool required = false;
    std::optional<std::string> default_value;  // key "default"

    static const RecordDesc<TemplateVariable>& describe();
    bool operator==(const TemplateVariable&) const = default;
};

enum class DecoratorRole { System, Assistant, User };
template <>
struct EnumTraits<DecoratorRole> {
    static constexpr std::array<std::string_view, 3> texts{"system", "assistant", "user"};
};

enum class DecoratorPosition { Prepend, Append };
template <>
struct EnumTraits<DecoratorPosition> {
    static constexpr std::array<std::string_view, 2> texts{"prepend", "append"};
};

struct Decorator {
    DecoratorRole role = DecoratorRole::System;
    DecoratorPosition position = DecoratorPosition::Prepend;
    std::string content;  // required; "{{name}}" placeholders

    static const RecordDesc<Decorator>& describe();
    bool operator==(const Decorator&) const = default;
};

// The tag values of the scopes, read from the member "type".
enum class ScopeTag { Org, Project, Route, VirtualKey };
template <>
struct EnumTraits<ScopeTag> {
    static constexpr std::array<std::string_view, 4> texts{"org", "project", "route", "virtual_key"};
};

// One audience of a template version, tagged by its member "type".
struct PromptTemplateActivationScope {
    struct Org {
        std::string id;
        bool operator==(const Org&) const = default;
    };
    struct Project {
        std::string id;
        bool operator==(const Project&) const = default;
    };
    struct Route {
        std::string project_id;
        std::string model;
        bool operator==(const Route&) const = default;
    };
    struct VirtualKey {
        std::string id;
        bool operator==(const VirtualKey&) const = default;
    };
    std::variant<Org, Project, Route, VirtualKey> value;

    ScopeTag tag() const { return static_cast<ScopeTag>(value.index()); }
    bool operator==(const PromptTemplateActivationScope&) const = default;
};

struct ActivationScopeCodec {
    static TomlStatus read_toml(const TomlValue& v, PromptTemplateActivationScope& out);
    // Known in the table form: "type" and the fields of the variant it names.
    static void walk_toml(const TomlValue& v, KeyWalk& w);
    static Result<void> read_json(json::PullReader& r, PromptTemplateActivationScope& out);
    static bool to_value(const PromptTemplateActivationScope& s, json::Value& out);
    static bool write_text(json::TextWriter& w, const PromptTemplateActivationScope& s);
};
template <>
struct DefaultCodec<PromptTemplateActivationScope> {
    using type = ActivationScopeCodec;
};
// The member "type" with the tag value.
void write_scope_tag_json(json::TextWriter& w, ScopeTag tag);

struct PromptTemplate {
    std::string id;             // required; compared trimmed
    std::uint32_t version = 0;  // required; at least 1
    std::vector<std::string> routes;  // route models; empty: every route (when no scopes)
    std::vector<PromptTemplateActivationScope> scopes;
    std::vector<TemplateVariable> variables;
    std::vector<Decorator> decorators;

    static const RecordDesc<PromptTemplate>& describe();
    bool operator==(const PromptTemplate&) const = default;
};

struct PromptTemplatesConfig {
    bool enabled = false;
    std::vector<PromptTemplate> templates;

    static const RecordDesc<PromptTemplatesConfig>& describe();
    bool operator==(const PromptTemplatesConfig&) const = default;
};

}  // namespace zarvex::core::config
